#include "platform/path.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace {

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
      {"non-ascii", "Gr\xc3\xbc\xc3\x9f" "e/\xe6\x96\x87\xe4\xbb\xb6.msi", u8"Gr\u00fc\u00dfe/\u6587\u4ef6.msi"},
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
  const std::string sub = "Gr\xc3\xbc\xc3\x9f" "e";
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
      {"non-ascii", "Gr\xc3\xbc\xc3\x9f" "e\\\xe6\x96\x87\xe4\xbb\xb6.msi", L"Gr\u00fc\u00dfe\\\u6587\u4ef6.msi"},
      {"surrogate pair", "\xf0\x9f\x93\xa6", std::wstring{wchar_t(0xD83D), wchar_t(0xDCE6)}},
      {"empty", "", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Widen(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(platform::Narrow(c.utf16), c.utf8) << c.name;
  }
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
      {"Gr\xc3\xbc\xc3\x9f" "e.msi", "Gr\xc3\xbc\xc3\x9f" "e.msi"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    const std::string name = platform::StorableFileName(c.in);
    EXPECT_EQ(name, c.want) << c.in;
    const std::filesystem::path p = dir.Path() / platform::ToFsPath(name);
    std::ofstream(p, std::ios::binary) << c.in;
    std::vector<std::string> listed;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) listed.push_back(platform::FromFsPath(e.path().filename()));
    EXPECT_EQ(listed, std::vector<std::string>{name}) << c.in;
    std::filesystem::remove(p);
  }
}
#else
TEST(Path, StorableFileNamesAreUnchangedHere) {
  for (const std::string name : {"what?.msi", "a:b.msi", "nul", "trailing. ."}) EXPECT_EQ(platform::StorableFileName(name), name);
}
#endif

}  // namespace
