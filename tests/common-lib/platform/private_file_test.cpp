// Files for the process's account alone, on a real temporary folder.
#include "platform/private_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "support/wine_windows.h"

namespace {

namespace fs = std::filesystem;

std::string Content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Private(const fs::path& p) {
  auto yes = platform::IsPrivateFile(p.string());
  return yes && *yes;
}

TEST(PrivateFile, MadeOrTightenedKeepingItsBytes) {
  testsupport::TempDir dir;
  struct {
    const char* name;
    const char* content;  // nullptr: missing before the call
    fs::perms before;
  } cases[] = {
      {"missing.db", nullptr, fs::perms::none},
      {"open-to-all.log", "records\n", fs::perms(0644)},
      {"group.log", "more\n", fs::perms(0660)},
      {"already.log", "kept\n", fs::perms(0600)},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.Path() / c.name;
    if (c.content) {
      std::ofstream(p, std::ios::binary) << c.content;
      fs::permissions(p, c.before);
    }
    ASSERT_FALSE(platform::MakePrivateFile(p.string())) << c.name;
    EXPECT_EQ(Content(p), c.content ? c.content : "") << c.name;
#ifndef _WIN32
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600)) << c.name;
#else
    // Wine takes the access list without keeping it: it reads back the one it makes from the
    // file's Unix mode (SYSTEM, the owner, everyone reading).
    if (testsupport::UnderWine()) continue;
#endif
    EXPECT_TRUE(Private(p)) << c.name;
  }
}

TEST(PrivateFile, OthersRightsAreSeen) {
#ifndef _WIN32
  testsupport::TempDir dir;
  const fs::path p = dir.Path() / "shared.log";
  std::ofstream(p) << "x";
  for (const auto mode :
       {fs::perms(0644), fs::perms(0604), fs::perms(0640), fs::perms(0700) | fs::perms(0002)}) {
    fs::permissions(p, mode);
    EXPECT_FALSE(Private(p)) << static_cast<int>(mode);
  }
  fs::permissions(p, fs::perms(0600));
  EXPECT_TRUE(Private(p));
#else
  GTEST_SKIP() << "the Windows access list is checked by MadeOrTightenedKeepingItsBytes";
#endif
}

TEST(PrivateFile, ALinkOrAFolderIsRefusedAndItsTargetLeftAlone) {
  testsupport::TempDir dir;
  const fs::path target = dir.Path() / "elsewhere.txt";
  std::ofstream(target) << "not the gateway's";
  fs::permissions(target, fs::perms(0644));
  std::error_code ec;
  fs::create_symlink(target, dir.Path() / "link.log", ec);
  if (!ec) {
    EXPECT_TRUE(platform::MakePrivateFile((dir.Path() / "link.log").string()));
    EXPECT_EQ(Content(target), "not the gateway's");
#ifndef _WIN32
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
#endif
  }
  fs::create_directory(dir.Path() / "folder.log");
  EXPECT_TRUE(platform::MakePrivateFile((dir.Path() / "folder.log").string()));
}

}  // namespace
