/*
 * Runs platform::Env against real files and folders built in a temporary directory for each test:
 * removal, size measurement, free space, listing, links and permission bits. Results come in two
 * opposite senses. Calls that return only an error convert to true on failure, so EXPECT_FALSE
 * means they succeeded, while calls that return a value or an error convert to true on success.
 * DirSizeInMB returns a number and an error as a pair, and the error has to be checked before the
 * number means anything.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/cfile.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Makes the parent folders as needed and writes n bytes. The stream is a temporary, so the file is
// closed, and its full size on disk, when the statement ends; a measurement may follow directly.
void WriteBytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(RemovePath, MissingPathAndWholeTree) {
  platform::Env* env = platform::Env::Default();
  testsupport::TempDir dir;
  // Nothing to remove counts as success, so no error comes back.
  EXPECT_FALSE(env->RemovePathIfExists(dir.File("nothing-here")));
  WriteBytes(dir.Path() / "tree" / "a" / "b.bin", 10);
  WriteBytes(dir.Path() / "tree" / "c.bin", 10);
  EXPECT_FALSE(env->RemovePathIfExists(dir.File("tree")));
  EXPECT_FALSE(fs::exists(dir.Path() / "tree"));
  WriteBytes(dir.Path() / "file.bin", 1);
  EXPECT_FALSE(env->RemovePathIfExists(dir.File("file.bin")));
  EXPECT_FALSE(fs::exists(dir.Path() / "file.bin"));
}

TEST(DirSize, CountsFilesRoundsDownAndReportsAMissingDirectory) {
  platform::Env* env = platform::Env::Default();
  testsupport::TempDir dir;
  // The two files add up to 1048575 bytes, one short of a megabyte of 1048576, which rounds down
  // to 0. Putting one of them in a subfolder shows that the walk descends.
  WriteBytes(dir.Path() / "d" / "a.bin", 1048575 - 1000);
  WriteBytes(dir.Path() / "d" / "sub" / "b.bin", 1000);
  auto [size, err] = env->DirSizeInMB(dir.File("d"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(size, 0);
  // The single extra byte brings the total to 1048576. Each file alone would round to 0, so a
  // result of 1 shows that rounding happens once, on the sum.
  WriteBytes(dir.Path() / "d" / "sub" / "one-more.bin", 1);
  EXPECT_EQ(env->DirSizeInMB(dir.File("d")).first, 1);
  WriteBytes(dir.Path() / "d" / "big.bin", 3 * 1048576);
  EXPECT_EQ(env->DirSizeInMB(dir.File("d")).first, 4);

  auto [missing, merr] = env->DirSizeInMB(dir.File("nope"));
  // The number is 0 for a missing folder just as for a nearly empty one; only the error tells them
  // apart.
  EXPECT_EQ(missing, 0);
  ASSERT_TRUE(merr);
  EXPECT_NE(merr.Text().find("nope"), std::string::npos);
}

// Packages removed while the folder is measured (a purge pass, a failed download) are simply not
// counted: the measurement does not fail.
TEST(DirSize, EntriesRemovedDuringTheWalkAreSkipped) {
  platform::Env* env = platform::Env::Default();
  testsupport::TempDir dir;
  for (int i = 0; i < 20; ++i)
    WriteBytes(dir.Path() / "d" / ("keep" + std::to_string(i)) / "p.bin", 10);
  std::atomic<bool> stop{false};
  // The thread captures locals by reference and must be joined before they go out of scope. The
  // loop below therefore uses no ASSERT, whose early return would destroy a running std::thread
  // and end the process.
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      // Eight names are reused in turn, so a folder may vanish and come back within one walk.
      const fs::path pkg = dir.Path() / "d" / ("churn" + std::to_string(i % 8));
      WriteBytes(pkg / "a" / "p.bin", 10);
      WriteBytes(pkg / "q.bin", 10);
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing; an exception leaving the
      // thread function would terminate the test program.
      fs::remove_all(pkg, ec);
    }
  });
  int failures = 0;
  std::string first;
  for (int i = 0; i < 400; ++i) {
    auto [size, err] = env->DirSizeInMB(dir.File("d"));
    // The counter moves only on an error, and the text is kept only for the first one.
    if (err && failures++ == 0) first = err.Text();
  }
  // Must come before the join, since the thread leaves its loop only on this flag.
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0) << first;
}

TEST(DirSize, SymbolicLinksAreNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "the test makes its links with std::filesystem, which mingw-w64's libstdc++ "
                  "cannot do (ENOSYS)";
#endif
  platform::Env* env = platform::Env::Default();
  testsupport::TempDir dir;
  // The linked file holds 5 MB and the real one 1 MB, so following any link to the outside would
  // give 6 or more instead of 1.
  WriteBytes(dir.Path() / "outside" / "huge.bin", 5 * 1048576);
  WriteBytes(dir.Path() / "d" / "small.bin", 1048576);
  fs::create_symlink(dir.Path() / "outside" / "huge.bin", dir.Path() / "d" / "link-to-file");
  fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "d" / "link-to-dir");
  // Points back at its own parent: a walk that followed it would measure the same folder again.
  fs::create_directory_symlink(dir.Path() / "d", dir.Path() / "d" / "loop");
  fs::create_symlink(dir.Path() / "gone", dir.Path() / "d" / "dangling");
  auto [size, err] = env->DirSizeInMB(dir.File("d"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(size, 1);
  // A download directory that is itself a link is measured on its target, with the same rules
  // below it (the size cap must hold there too).
  fs::create_directory_symlink(dir.Path() / "d", dir.Path() / "download");
  auto [linked, linkedErr] = env->DirSizeInMB(dir.File("download"));
  EXPECT_FALSE(linkedErr) << linkedErr.Text();
  EXPECT_EQ(linked, 1);
  // A dangling link below the measured folder is passed over, but as the folder itself it is an
  // error.
  fs::create_directory_symlink(dir.Path() / "nowhere", dir.Path() / "broken");
  EXPECT_TRUE(env->DirSizeInMB(dir.File("broken")).second);
}

TEST(FreeDisk, OfTheVolumeHoldingAPath) {
  platform::Env* env = platform::Env::Default();
  testsupport::TempDir dir;
  auto free = env->FreeDiskSpace(dir.Path().string());
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_GT(*free, 0u);
  // The path has to exist; the call does not fall back to the nearest existing parent.
  EXPECT_FALSE(env->FreeDiskSpace(dir.File("no/such/dir")));
}

// The volume of a download directory whose name is outside ASCII (UTF-16 at the Windows call):
// the platform's answer agrees with the standard library's view of the same volume, within a
// margin for what other processes write meanwhile.
TEST(FreeDisk, NonAsciiDirectoryAgreesWithTheStandardLibrary) {
  testsupport::TempDir dir;
  const fs::path sub =
      dir.Path() / fs::path(u8"Downloads \u00dcn\u00efc\u00f8d\u00e9-\u65e5\u672c");
  fs::create_directories(sub);
  // On Windows path::string() converts to the narrow code page, which may lack these characters,
  // hence FromFsPath.
  auto free = platform::Env::Default()->FreeDiskSpace(platform::FromFsPath(sub));
  ASSERT_TRUE(free) << free.error().Text();
  const std::uint64_t available = fs::space(sub).available;
  constexpr std::uint64_t kMargin = 256ull << 20;
  // The margin, 256 MiB, is added on either side rather than subtracted, because an unsigned
  // difference would wrap on a nearly full disk.
  EXPECT_LE(*free, available + kMargin);
  EXPECT_GE(*free + kMargin, available);
}

TEST(FileOps, SizeListingAndEmptyDirectories) {
  platform::Env* env = platform::Env::Default();
  testsupport::TempDir dir;
  WriteBytes(dir.Path() / "pkg" / "a.bin", 1234);
  WriteBytes(dir.Path() / "pkg" / ".x.partial", 1);
  fs::create_directories(dir.Path() / "pkg" / "sub");

  auto size = env->FileSize(dir.File("pkg/a.bin"));
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(*size, 1234u);
  EXPECT_FALSE(env->FileSize(dir.File("pkg/missing.bin")));
  EXPECT_TRUE(env->IsRegularFile(dir.File("pkg/a.bin")));
  EXPECT_FALSE(env->IsRegularFile(dir.File("pkg/sub")));
  EXPECT_FALSE(env->IsRegularFile(dir.File("pkg/missing.bin")));

  auto names = env->ListDir(dir.File("pkg"));
  ASSERT_TRUE(names) << names.error().Text();
  // Sorted first so that the check does not depend on the order of the listing. The names are
  // bare, and include dot files and subfolders.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".x.partial", "a.bin", "sub"}));
  EXPECT_FALSE(env->ListDir(dir.File("nope")));

  // Only an empty directory goes; a directory with something in it, a file or nothing is left.
  EXPECT_FALSE(env->RemoveDirIfEmpty(dir.File("pkg")));
  // Refusing and removing both return no error, so only the state on disk shows which happened.
  EXPECT_TRUE(fs::exists(dir.Path() / "pkg"));
  EXPECT_FALSE(env->RemoveDirIfEmpty(dir.File("pkg/a.bin")));
  EXPECT_TRUE(fs::exists(dir.Path() / "pkg" / "a.bin"));
  EXPECT_FALSE(env->RemoveDirIfEmpty(dir.File("nothing")));
  EXPECT_FALSE(env->RemoveDirIfEmpty(dir.File("pkg/sub")));
  EXPECT_FALSE(fs::exists(dir.Path() / "pkg" / "sub"));
}

// A folder whose path is longer than MAX_PATH (the plain Windows calls refuse such a path, and the
// standard library's folder listing there stops at it): every operation the gateway performs on
// its download folder, database and logs works on it.
TEST(FileOps, EveryOperationTakesAPathBeyondMaxPath) {
  platform::Env* env = platform::Env::Default();
  testsupport::TempDir tmp;
  std::string deep = platform::FromFsPath(tmp.Path());
  // Six names of 50 characters pass 260 on any system, while each name stays below the usual 255
  // limit for one component.
  for (char c : std::string("pqrstu")) deep = platform::JoinPath(deep, std::string(50, c));
  ASSERT_GT(deep.size(), 300u);
  // The topmost of the six folders. Measuring and removing from here makes the recursion itself
  // cross the length limit.
  const std::string top =
      platform::JoinPath(platform::FromFsPath(tmp.Path()), std::string(50, 'p'));

  ASSERT_FALSE(env->Exists(deep));
  ASSERT_FALSE(env->CreateDirectories(deep));
  EXPECT_TRUE(env->Exists(deep));
  EXPECT_FALSE(env->CreateDirectories(deep));  // already there
  const std::string a = platform::JoinPath(deep, "a.bin");
  ASSERT_FALSE(platform::WriteFileText(a, "first"));
  EXPECT_TRUE(env->CreateDirectories(a)) << "a file stands where the folder would go";
  std::FILE* f = platform::OpenCFile(a, "ab");
  ASSERT_NE(f, nullptr);
  std::fputs(" second", f);
  std::fclose(f);
  auto text = platform::ReadFileText(a);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "first second");
  auto size = env->FileSize(a);
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(*size, 12u);
  EXPECT_TRUE(env->IsRegularFile(a));
  auto modified = env->ModifiedTime(a);
  ASSERT_TRUE(modified) << modified.error().Text();
  // A time left in another clock's epoch would be off by years; an hour leaves room for coarse
  // timestamps.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *modified), std::chrono::hours(1));
  EXPECT_FALSE(env->ModifiedTime(platform::JoinPath(deep, "missing.bin")));

  const std::string b = platform::JoinPath(deep, "b.bin"), c = platform::JoinPath(deep, "c.bin");
  // The target exists beforehand, so the copy has to overwrite it.
  ASSERT_FALSE(platform::WriteFileText(b, "to be replaced"));
  ASSERT_FALSE(env->CopyRegularFile(a, b));
  EXPECT_EQ(platform::ReadFileText(b).value_or(""), "first second");
  ASSERT_FALSE(platform::RenameOver(b, c));
  EXPECT_FALSE(env->Exists(b));
  auto opened = platform::OpenReadOnly(c);
  ASSERT_TRUE(opened) << opened.error().Text();
  char buf[8] = {};
  EXPECT_EQ((*opened)->ReadAt(buf, 5, 0).value_or(0), 5u);
  EXPECT_EQ(std::string(buf, 5), "first");
  // Lets go of the open file before the folder is removed below.
  opened->reset();
  EXPECT_FALSE(env->HardLink(c, platform::JoinPath(deep, "d.bin")));

  auto names = env->ListDir(deep);
  ASSERT_TRUE(names) << names.error().Text();
  std::sort(names->begin(), names->end());
  // b.bin is absent because the rename moved it to c.bin.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.bin", "c.bin", "d.bin"}));
  auto [mb, sizeErr] = env->DirSizeInMB(top);
  EXPECT_FALSE(sizeErr) << sizeErr.Text();
  EXPECT_EQ(mb, 0);
  auto free = env->FreeDiskSpace(deep);
  EXPECT_TRUE(free) << free.error().Text();

  EXPECT_FALSE(env->RemovePathIfExists(a));
  EXPECT_FALSE(env->Exists(a));
  EXPECT_FALSE(env->RemovePathIfExists(top));
  EXPECT_FALSE(env->Exists(top));
}

// A new file's permission bits are what they were set to where files carry them.
TEST(FileOps, PermissionBitsWhereTheSystemHasThem) {
  platform::Env* env = platform::Env::Default();
  testsupport::TempDir tmp;
  const std::string path = tmp.File("mode.txt");
  ASSERT_FALSE(platform::WriteFileText(path, "x"));
  env->SetFileMode(path, 0640);
#ifdef _WIN32
  EXPECT_FALSE(env->FileMode(path).has_value());
#else
  EXPECT_EQ(env->FileMode(path).value_or(0), 0640u);
#endif
  // A missing file gives no value on any system, not a mode of 0.
  EXPECT_FALSE(env->FileMode(tmp.File("missing")).has_value());
}

}  // namespace
