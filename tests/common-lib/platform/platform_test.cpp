#include "platform/platform.h"

#include <boost/asio/ip/host_name.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path.h"
#include "support/temp_dir.h"

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST(Platform, ExecutablePathNamesThisProgram) {
  const std::string path = platform::ExecutablePath();
  ASSERT_FALSE(path.empty());
  const std::filesystem::path p = platform::ToFsPath(path);
  EXPECT_TRUE(p.is_absolute()) << path;
  EXPECT_TRUE(std::filesystem::is_regular_file(p)) << path;
#ifdef _WIN32
  EXPECT_EQ(Lower(platform::FromFsPath(p.extension())), ".exe") << path;
#endif
}

TEST(Platform, HostNameIsTheSocketLibrarysName) {
  auto name = platform::HostName();
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_FALSE(name->empty());
  // An embedded NUL would mean that unused buffer space was returned with the name.
  EXPECT_EQ(name->find('\0'), std::string::npos);
  EXPECT_EQ(Lower(*name), Lower(boost::asio::ip::host_name()));
}

TEST(Platform, FreeDiskSpaceOfAnExistingAndAMissingFolder) {
  testsupport::TempDir dir;
  const std::filesystem::path sub = dir.Path() / platform::ToFsPath(
                                                     "Gr\xc3\xbc\xc3\x9f"
                                                     "e");
  std::filesystem::create_directory(sub);
  auto free = platform::FreeDiskSpace(platform::FromFsPath(sub));
  ASSERT_TRUE(free.has_value()) << free.error().Text();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(
      platform::FreeDiskSpace(platform::FromFsPath(dir.Path() / "missing" / "deeper")).has_value());
}

TEST(Platform, JoinPathPutsOneSeparatorBetween) {
  const std::string sep(1, platform::kPathSeparator);
  struct Case {
    std::string dir, name, want;
  };
  // A separator present on either side is reused, and one is dropped if both sides have it.
  // "downloads/" keeps its slash on Windows too, and an empty part adds no separator.
  const std::vector<Case> cases = {
      {"downloads", "a.msi", "downloads" + sep + "a.msi"},
      {"downloads" + sep, "a.msi", "downloads" + sep + "a.msi"},
      {"downloads/", "a.msi", "downloads/a.msi"},
      {"downloads", sep + "a.msi", "downloads" + sep + "a.msi"},
      {"downloads" + sep, sep + "a.msi", "downloads" + sep + "a.msi"},
      {"", "a.msi", "a.msi"},
      {"downloads", "", "downloads"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

}  // namespace
