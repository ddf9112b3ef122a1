#include "platform/path.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cfile.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/wine_windows.h"

namespace {

namespace fs = std::filesystem;

// The bytes of a UTF-8 string, for comparisons GoogleTest can print.
std::string Bytes(const std::u8string& s) { return std::string(s.begin(), s.end()); }

struct PathCase {
  const char* name;
  std::string utf8;
  std::u8string expected;  // what the standard library must see
};

const std::vector<PathCase>& PathCases() {
  static const std::vector<PathCase> cases = {
      {"ascii", "downloads/package-1.2.msi", u8"downloads/package-1.2.msi"},
      {"non-ascii",
       "Gr\xc3\xbc\xc3\x9f"
       "e/\xe6\x96\x87\xe4\xbb\xb6.msi",
       u8"Gr\u00fc\u00dfe/\u6587\u4ef6.msi"},
      {"outside the basic plane", "\xf0\x9f\x93\xa6.bin", u8"\U0001F4E6.bin"},
      {"empty", "", u8""},
  };
  return cases;
}

TEST(Path, Utf8TextIsReadAsUtf8AndComesBackUnchanged) {
  for (const auto& c : PathCases()) {
    const std::filesystem::path p = platform::ToFsPath(c.utf8);
    EXPECT_EQ(Bytes(p.u8string()), Bytes(c.expected)) << c.name;
    EXPECT_EQ(platform::FromFsPath(p), c.utf8) << c.name;
  }
}

TEST(Path, PathBuiltByTheLibraryIsReturnedAsUtf8) {
  for (const auto& c : PathCases()) {
    EXPECT_EQ(platform::FromFsPath(std::filesystem::path(c.expected)), c.utf8) << c.name;
  }
}

// A file created under a non-ASCII name is found again by that name: through a directory
// listing and through the platform's own file opening.
TEST(Path, NonAsciiFileNameReachesTheFileSystem) {
  testsupport::TempDir dir;
  const std::string sub =
      "Gr\xc3\xbc\xc3\x9f"
      "e";
  const std::string name = "\xe6\x96\x87\xe4\xbb\xb6.msi";
  const std::filesystem::path subPath = dir.Path() / platform::ToFsPath(sub);
  std::filesystem::create_directory(subPath);
  std::ofstream(subPath / platform::ToFsPath(name), std::ios::binary) << "payload";

  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(subPath)) {
    listed.push_back(platform::FromFsPath(entry.path().filename()));
  }
  EXPECT_EQ(listed, std::vector<std::string>{name});

  auto file = platform::OpenReadOnly(platform::FromFsPath(subPath / platform::ToFsPath(name)));
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  char buf[16] = {};
  auto n = (*file)->ReadAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "payload");
}

#ifdef _WIN32
TEST(Path, WideConversionsFollowUtf16) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  };
  const std::vector<Case> cases = {
      {"ascii", "C:\\gateway\\downloads", L"C:\\gateway\\downloads"},
      {"non-ascii",
       "Gr\xc3\xbc\xc3\x9f"
       "e\\\xe6\x96\x87\xe4\xbb\xb6.msi",
       L"Gr\u00fc\u00dfe\\\u6587\u4ef6.msi"},
      {"surrogate pair", "\xf0\x9f\x93\xa6", std::wstring{wchar_t(0xD83D), wchar_t(0xDCE6)}},
      {"empty", "", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Widen(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(platform::Narrow(c.utf16), c.utf8) << c.name;
  }
}

// The wide calls get a path of MAX_PATH characters or more in its long form, which they take
// verbatim: so it is made what the plain form would have meant (absolute, backslashes, "." and ".."
// resolved). Shorter paths, long forms and device names pass as they are.
TEST(Path, LongPathsCrossTheBoundaryInTheirLongForm) {
  const std::string seg(60, 'd');
  const std::string longTail = seg + "\\" + seg + "\\" + seg + "\\" + seg + "\\" + seg;
  const struct {
    const char* name;
    std::string given;
    std::wstring system;
  } cases[] = {
      {"short drive path", "C:\\a\\b.msi", L"C:\\a\\b.msi"},
      {"long drive path", "C:\\" + longTail, L"\\\\?\\C:\\" + platform::Widen(longTail)},
      {"long path with slashes and dots",
       "C:/x/../" + seg + "/./" + seg + "/" + seg + "/" + seg + "/" + seg,
       L"\\\\?\\C:\\" + platform::Widen(longTail)},
      {"long network path", "\\\\server\\share\\" + longTail,
       L"\\\\?\\UNC\\server\\share\\" + platform::Widen(longTail)},
      {"long form given", "\\\\?\\C:\\" + longTail + "\\..",
       L"\\\\?\\C:\\" + platform::Widen(longTail) + L"\\.."},
      {"device name", "\\\\.\\pipe\\" + longTail, L"\\\\.\\pipe\\" + platform::Widen(longTail)},
  };
  for (const auto& c : cases) {
    const std::wstring system = platform::SystemPath(c.given);
    EXPECT_EQ(system, c.system) << c.name;
    // The text users see carries no prefix, and UTF-8 file names for libraries take the same form.
    if (system.starts_with(L"\\\\?\\") && !c.given.starts_with("\\\\?\\")) {
      EXPECT_EQ(platform::UserPath(system).find('?'), std::string::npos) << c.name;
      EXPECT_EQ(platform::SystemPathText(c.given), platform::Narrow(system)) << c.name;
    } else {
      EXPECT_EQ(platform::SystemPathText(c.given), c.given) << c.name;
    }
  }
  EXPECT_EQ(platform::UserPath(L"\\\\?\\C:\\a"), "C:\\a");
  EXPECT_EQ(platform::UserPath(L"\\\\?\\UNC\\server\\share\\a"), "\\\\server\\share\\a");

  // A short relative name is measured with the working folder in front of it.
  testsupport::TempDir tmp;
  std::string deep = platform::FromFsPath(tmp.Path());
  for (int i = 0; i < 5; ++i) deep = platform::JoinPath(deep, seg);
  ASSERT_FALSE(platform::Env::Default()->CreateDirectories(deep));
  const fs::path here = fs::current_path();
  std::error_code ec;
  fs::current_path(fs::path(platform::SystemPath(deep)), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::wstring relative = platform::SystemPath("x.bin");
  fs::current_path(here);
  EXPECT_EQ(relative, platform::SystemPath(deep) + L"\\x.bin");
  EXPECT_TRUE(relative.starts_with(L"\\\\?\\")) << platform::Narrow(relative);
}

TEST(Path, MalformedInputIsReplacedNotRejected) {
  // A lone byte of a multi-byte sequence and an unpaired surrogate each become U+FFFD.
  EXPECT_EQ(platform::Widen("a\xc3z"), std::wstring(L"a\uFFFDz"));
  EXPECT_EQ(platform::Narrow(std::wstring{L'a', wchar_t(0xD800), L'z'}), "a\xef\xbf\xbdz");
  EXPECT_EQ(platform::FromFsPath(platform::ToFsPath("a\xc3z")), "a\xef\xbf\xbdz");
}

// Every name the table gives back can be created, written and listed under exactly that name.
TEST(Path, StorableFileNamesAreCreatedUnderTheirOwnName) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"setup.msi", "setup.msi"},
      {"what?.msi", "what_.msi"},
      {"a:b.msi", "a_b.msi"},  // not a stream of "a"
      {"<x>|\"*\x01.msi", "_x_____.msi"},
      {"trailing. .", "trailing___"},
      {"nul", "_nul"},
      {"CON.txt", "_CON.txt"},
      {"com1.msi", "_com1.msi"},
      {"Lpt9", "_Lpt9"},
      {"console.msi", "console.msi"},
      {"com10.msi", "com10.msi"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e.msi",
       "Gr\xc3\xbc\xc3\x9f"
       "e.msi"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    const std::string name = platform::StorableFileName(c.in);
    EXPECT_EQ(name, c.want) << c.in;
    const std::filesystem::path p = dir.Path() / platform::ToFsPath(name);
    std::ofstream(p, std::ios::binary) << c.in;
    std::vector<std::string> listed;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      listed.push_back(platform::FromFsPath(e.path().filename()));
    EXPECT_EQ(listed, std::vector<std::string>{name}) << c.in;
    std::filesystem::remove(p);
  }
}
#else
TEST(Path, StorableFileNamesAreUnchangedHere) {
  for (const std::string name : {"what?.msi", "a:b.msi", "nul", "trailing. ."})
    EXPECT_EQ(platform::StorableFileName(name), name);
}
#endif

// The names FileNameFits accepts are created and listed under that very name; those it refuses for
// their length the volume refuses too, so a fetch learns it before it writes a byte.
TEST(Path, FileNameFitsWhatTheVolumeHolds) {
#ifdef _WIN32
  constexpr bool kWindows = true;
  const bool wine = testsupport::UnderWine();
#else
  constexpr bool kWindows = false;
  const bool wine = false;
#endif
  std::string umlauts;  // 128 characters of two bytes each: 256 bytes, 128 UTF-16 units
  for (int i = 0; i < 128; ++i) umlauts += "\xc3\xbc";
  const struct {
    std::string name;
    bool fits;
    bool tooLong = false;  // refused for its length alone
  } cases[] = {
      {"setup.msi", true},
      {".hidden", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false, true},
      {umlauts, kWindows, !kWindows},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b.msi", false},
      {std::string("a\0b", 3), false},
      {"a\\b.msi", !kWindows},
      {"nul", !kWindows},
      {"a:b.msi", !kWindows},
      {"trailing.", !kWindows},
  };
  testsupport::TempDir dir;
  const std::string folder = platform::FromFsPath(dir.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + " (" + std::to_string(c.name.size()) + " bytes)");
    EXPECT_EQ(platform::FileNameFits(folder, c.name), c.fits);
    // A folder not made yet is on its parent's volume.
    EXPECT_EQ(platform::FileNameFits(platform::JoinPath(folder, "not/made/yet"), c.name), c.fits);
    // Through the platform layer, which takes a folder and name of any length on Windows too.
    const std::string path = platform::JoinPath(folder, c.name);
    // Wine keeps a name as its UTF-8 bytes on the host's volume, which takes 255 of them.
    if (wine && c.fits && c.name.size() > 255) continue;
    if (c.fits) {
      ASSERT_FALSE(platform::WriteFileText(path, "x"));
      EXPECT_EQ(platform::Env::Default()->ListDir(folder).value_or(std::vector<std::string>{}),
                std::vector<std::string>{c.name});
      EXPECT_FALSE(platform::Env::Default()->RemovePathIfExists(path));
    } else if (c.tooLong) {
      EXPECT_TRUE(platform::WriteFileText(path, "x"))
          << "the volume took a name refused for its length";
    }
  }
}

}  // namespace
