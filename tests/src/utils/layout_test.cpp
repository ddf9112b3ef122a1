#include "utils/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/path.h"
#include "platform/platform.h"

namespace {

TEST(RequestLocation, LastPieceOfTheURLInsideThePackageDirectory) {
  const std::string dir = utils::PackageDir("/dl", "MD5", "v");
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://h/a/b.msi", "b.msi"},
      {"http://h/a/b.msi?x=1&y=/z", "z"},  // split at every slash, query included
      {"http://h/a/get?id=7", "get?id=7"},
      {"http://h/a/", "%2F"},
      {"http://h/a/.", "%2E"},
      {"http://h/a/..", "%2E%2E"},
      {"http://h/a\\..\\..\\x", "a%5C..%5C..%5Cx"},
      {"nodelimiter", "nodelimiter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::RequestLocation("/dl", c.url, "v", "MD5"), platform::JoinPath(dir, c.want))
        << c.url;
  }
}

TEST(PackageFilePath, KeyOrStoredName) {
  // A stored name that the key does not end with sits in the package's directory, joined as this
  // system joins.
  const auto stored = [](const std::string& name) {
    return platform::JoinPath(platform::JoinPath(platform::JoinPath("/dl", "SHA256"), "v"), name);
  };
  struct Case {
    std::string loc, filename, want;
  } cases[] = {
      {"/dl/SHA256/v/a.msi", "", "/dl/SHA256/v/a.msi"},       // in progress, blacklisted
      {"/dl/SHA256/v/a.msi", "a.msi", "/dl/SHA256/v/a.msi"},  // ordinary URL
      {"/dl/SHA256/v/a.msi?x=1", "a.msi", stored("a.msi")},   // query string
      {"/dl/SHA256/v/get", "real.msi", stored("real.msi")},   // content-disposition, redirect
      {"D:\\dl\\SHA256\\v\\a.msi", "a.msi", "D:\\dl\\SHA256\\v\\a.msi"},  // stored with backslashes
  };
  for (const auto& c : cases) {
    gateway::PackageDetails p;
    p.FileLocation = c.loc;
    p.Filename = c.filename;
    p.DownloadPath = "/dl";
    p.HashAlgorithm = "SHA256";
    p.Checksum = "v";
    EXPECT_EQ(utils::PackageFilePath(p), c.want) << c.loc;
  }
}

TEST(PackageFolders, NamesAndPlaces) {
  struct Case {
    std::string name;
    bool safe;
  } names[] = {
      {"abc123", true}, {"SHA256", true}, {"", false},   {".", false},    {"..", false},
      {"a/b", false},   {"a\\b", false},  {"C:", false}, {"a\nb", false}, {"...", true},
  };
  for (const auto& c : names) EXPECT_EQ(utils::SafeDirName(c.name), c.safe) << c.name;

  for (const char* t : {"MD5", "SHA1", "SHA256", "NONE"})
    EXPECT_TRUE(utils::IsChecksumTypeDir(t)) << t;
  for (const char* t : {"md5", "SHA512", "tmp", ""}) EXPECT_FALSE(utils::IsChecksumTypeDir(t)) << t;

  // A place does not depend on the spelling of the download folder; letter case counts only where
  // the file system tells names apart by it.
  EXPECT_EQ(utils::PackagePlace("SHA256", "abc", "a.msi"),
            utils::PackagePlace("SHA256", "abc", "a.msi"));
  EXPECT_NE(utils::PackagePlace("SHA256", "abc", "a.msi"),
            utils::PackagePlace("SHA256", "abd", "a.msi"));
  EXPECT_NE(utils::PackagePlace("SHA256", "abc"), utils::PackagePlace("SHA256", "abc", "a.msi"));
  EXPECT_EQ(utils::PackagePlace("SHA256", "abc", "A.msi") ==
                utils::PackagePlace("SHA256", "abc", "a.msi"),
            platform::kPathsIgnoreCase);
}

TEST(FileURLPath, LocationRoundTrip) {
  for (const std::string loc :
       {"/srv/gw/SHA256/abc/a.msi", "C:\\gw\\SHA256\\abc\\a b.msi", "/x/file/y.msi"}) {
    const std::string url = utils::FileURLPath(loc);
    EXPECT_TRUE(url.starts_with("/file/")) << url;
    EXPECT_EQ(utils::LocationOfFileURLPath(url), loc);
  }
}

}  // namespace

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A download folder with a real package folder, a linked one, a linked type folder and a linked
// file: the walk passes over the links, and RefuseLinks refuses every path through one, also for a
// record written under another spelling of the folder.
TEST(DownloadFolderLinks, WalkAndRefusal) {
  testsupport::TempDir tmp;
  const fs::path dl = tmp.Path() / "dl", outside = tmp.Path() / "outside";
  fs::create_directories(dl / "SHA256" / "real");
  fs::create_directories(outside / "inner");
  std::ofstream(dl / "SHA256" / "real" / "a.bin") << "a";
  std::error_code ec;
  fs::create_directory_symlink(outside, dl / "SHA256" / "linked", ec);
  if (!ec) fs::create_directory_symlink(outside, dl / "MD5", ec);
  if (!ec) fs::create_symlink(outside / "secret", dl / "SHA256" / "real" / "leak.bin", ec);
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
  // The download folder itself may be a link: the site chose it.
  fs::create_directory_symlink(dl, tmp.Path() / "dl-link");

  platform::Env& env = *platform::Env::Default();
  for (const fs::path& root : {dl, tmp.Path() / "dl-link"}) {
    std::set<std::string> seen;
    utils::ForEachPackageFolder(
        env, root.string(),
        [&](const std::string& type, const std::string& sum) { seen.insert(type + "/" + sum); });
    EXPECT_EQ(seen, (std::set<std::string>{"SHA256/real"})) << root;
  }
  EXPECT_TRUE(env.IsLink((dl / "SHA256" / "linked").string()));
  EXPECT_FALSE(env.IsLink((dl / "SHA256" / "real").string()));
  EXPECT_FALSE(env.IsRegularFile((dl / "SHA256" / "real" / "leak.bin").string()));
  EXPECT_TRUE(env.IsRegularFile((dl / "SHA256" / "real" / "a.bin").string()));

  struct {
    fs::path root, path;
    bool refused;
  } cases[] = {
      {dl, dl / "SHA256" / "real" / "a.bin", false},
      {dl, dl / "SHA256" / "real" / "missing.bin", false},
      {tmp.Path() / "dl-link", tmp.Path() / "dl-link" / "SHA256" / "real" / "a.bin", false},
      {dl, dl / "SHA256" / "real" / "leak.bin", true},
      {dl, dl / "SHA256" / "linked" / "x.bin", true},
      {dl, dl / "SHA256" / "linked", true},
      {dl, dl / "MD5" / "inner" / "x.bin", true},
      // A record written under another spelling of the folder: its file, package and type folders.
      {tmp.Path() / "elsewhere", dl / "SHA256" / "linked" / "x.bin", true},
      {tmp.Path() / "elsewhere", dl / "MD5" / "inner" / "x.bin", true},
      {tmp.Path() / "elsewhere", dl / "SHA256" / "real" / "a.bin", false},
  };
  for (const auto& c : cases) {
    const errors::Error err = utils::RefuseLinks(env, c.root.string(), c.path.string());
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.path;
    if (err) {
      EXPECT_TRUE(err.Is(utils::ErrLinkedPath())) << err.Text();
    }
  }
}

}  // namespace
