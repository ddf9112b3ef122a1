// The rotating log file on a real temporary folder.
#include "runtime/logger/rotating_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <regex>
#include <set>

#include "logger_test_util.h"
#include "platform/cfile.h"
#include "platform/env.h"
#include "platform/platform.h"
#include "platform/private_file.h"
#include "support/wine_windows.h"

namespace {

namespace fs = std::filesystem;
using loggertest::ReadFile;
using loggertest::TempDir;
using loggertest::WaitFor;
using loggertest::WriteFile;

// The size limit of 1 given to the log files below means this many bytes: the oversize test writes
// exactly kMB and is refused at kMB + 1.
constexpr std::size_t kMB = 1024 * 1024;

// gzread gives 0 at the end and a negative number on an error, and both end the loop. A damaged
// backup therefore comes back as shorter text, which fails the caller's comparison.
std::string Gunzip(const fs::path& p) {
  gzFile in = gzopen(p.string().c_str(), "rb");
  if (in == nullptr) return "<unreadable>";
  std::string out;
  char buf[8192];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(in);
  return out;
}

// Directory order is unspecified, hence the sort. '-' sorts before '.', so backups named "app-..."
// come before "app.log", and tests rely on this when they take the first name as the backup.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Stamp(std::chrono::system_clock::time_point t) {
  // BackupName gives dir/app-<stamp>.log: cut the stamp out of it.
  const std::string name = fs::path(logger::BackupName("app.log", t)).filename().string();
  // Drops "app-" in front and ".log" behind, four characters each: the 31 characters of
  // app-2024-03-05T17-04-09.123.log leave a stamp of 23.
  return name.substr(4, name.size() - 8);
}

// Readable by this account alone: mode 0600 on POSIX (checked as such), the access list on Windows.
// Wine takes an access list without keeping it (it reads back one made from the Unix mode), so
// there only the call's success is seen.
bool Private(const fs::path& p) {
#ifndef _WIN32
  if ((fs::status(p).permissions() & fs::perms::all) != fs::perms(0600)) return false;
#endif
  auto yes = platform::IsPrivateFile(p.string());
#ifdef _WIN32
  if (testsupport::UnderWine()) return yes.has_value();
#endif
  return yes && *yes;
}

errors::Result<std::size_t> Put(logger::RotatingFile& f, const std::string& s) {
  return io::WriteString(f, s);
}

TEST(RotatingFile, BackupNames) {
  using namespace std::chrono;
  const auto t =
      sys_days(year(2024) / 3 / 5) + hours(17) + minutes(4) + seconds(9) + milliseconds(123);
  EXPECT_EQ(logger::BackupName("/var/log/app.log", t), "/var/log/app-2024-03-05T17-04-09.123.log");
  EXPECT_EQ(logger::BackupName("/var/log/app.x.log", t),
            "/var/log/app.x-2024-03-05T17-04-09.123.log");
  EXPECT_EQ(logger::BackupName("/var/log/app", t + milliseconds(7)),
            "/var/log/app-2024-03-05T17-04-09.130");
}

TEST(RotatingFile, RotatesBySizeAndKeepsEveryRecord) {
  TempDir dir;
  logger::RotatingFile f({dir.File("app.log"), 1, 100, 0, true});
  std::string all;
  for (int i = 0; i < 10; ++i) {
    const std::string rec = std::string(300 * 1000, static_cast<char>('a' + i)) + "\n";
    ASSERT_TRUE(Put(f, rec).has_value()) << i;
    all += rec;
  }
  // Three records fit in one megabyte, so ten make three backups and a current file of one record.
  const std::regex backup(R"(app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log\.gz)");
  ASSERT_TRUE(WaitFor([&] {
    const auto names = Names(dir.Path());
    return names.size() == 4 &&
           std::all_of(names.begin(), names.end() - 1,
                       [&](const std::string& n) { return std::regex_match(n, backup); });
  })) << ::testing::PrintToString(Names(dir.Path()));
  std::string joined;
  const auto names = Names(dir.Path());  // timestamps sort oldest first; "app.log" sorts last
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string part = Gunzip(dir.Path() / names[i]);
    EXPECT_EQ(part.size(), 900'003u);
    joined += part;
  }
  joined += ReadFile(dir.Path() / "app.log");
  EXPECT_EQ(joined, all);
  EXPECT_TRUE(f.Close().ok());
}

TEST(RotatingFile, OversizeRecordIsRefusedAndLaterOnesWritten) {
  TempDir dir;
  logger::RotatingFile f({dir.File("logs/app.log"), 1, 5, 30, true});
  EXPECT_FALSE(Put(f, std::string(kMB + 1, 'x')).has_value());
  // The size is checked before anything is opened, so a refused record leaves no file behind.
  EXPECT_FALSE(fs::exists(dir.Path() / "logs" / "app.log"));
  ASSERT_TRUE(Put(f, std::string(kMB, 'y')).has_value());  // exactly the limit fits
  // The file is already full, so these six bytes force a rotation and end up alone in a new file.
  ASSERT_TRUE(Put(f, "small\n").has_value());
  EXPECT_EQ(ReadFile(dir.Path() / "logs" / "app.log"), "small\n");
}

TEST(RotatingFile, ContinuesAnExistingFileOrRotatesIt) {
  TempDir dir;
  const fs::path path = dir.Path() / "app.log";
  WriteFile(path, "old\n");
  fs::permissions(path, fs::perms(0640), fs::perm_options::replace);
  {
    logger::RotatingFile f({path.string(), 1, 5, 30, true});
    ASSERT_TRUE(Put(f, "new\n").has_value());
  }
  EXPECT_EQ(ReadFile(path), "old\nnew\n");

  // An existing file that the first record would fill is moved aside first. Log files are the
  // gateway's account's alone, whatever rights an older one had: the continued file above, the new
  // file and the compressed backup.
  EXPECT_TRUE(Private(path));
  WriteFile(path, std::string(kMB - 10, 'o'));
  fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
  logger::RotatingFile f({path.string(), 1, 5, 30, true});
  ASSERT_TRUE(Put(f, "0123456789").has_value());
  EXPECT_EQ(ReadFile(path), "0123456789");
  EXPECT_TRUE(Private(path));
  ASSERT_TRUE(WaitFor(
      [&] { return Names(dir.Path()).size() == 2 && Names(dir.Path())[0].ends_with(".log.gz"); }));
  const fs::path gz = dir.Path() / Names(dir.Path())[0];
  EXPECT_EQ(Gunzip(gz), std::string(kMB - 10, 'o'));
  EXPECT_TRUE(Private(gz));
}

TEST(RotatingFile, ANewLogFileIsPrivateFromItsFirstByte) {
  TempDir dir;
  const fs::path path = dir.Path() / "logs" / "app.log";
  logger::RotatingFile f({path.string(), 1, 5, 30, true});
  ASSERT_TRUE(Put(f, "first\n").has_value());
  EXPECT_TRUE(Private(path));
}

TEST(RotatingFile, PrunesByCountAndCompresses) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> backups;  // newest first
  for (int i = 1; i <= 8; ++i)
    backups.push_back("app-" + Stamp(now - std::chrono::hours(i)) + ".log");
  for (const auto& b : backups) WriteFile(dir.Path() / b, "content of " + b);
  // The newest backup also has a compressed twin: both count as one backup.
  WriteFile(dir.Path() / (backups[0] + ".gz"), "stale twin");
  // Files that are not backups of this log are left alone.
  const std::vector<std::string> others = {"app.txt", "app-other.log",
                                           "app-2024-13-01T00-00-00.000.log",
                                           "other-" + Stamp(now) + ".log"};
  for (const auto& o : others) WriteFile(dir.Path() / o, "x");

  logger::RotatingFile f({dir.File("app.log"), 1, 3, 30, true});
  ASSERT_TRUE(Put(f, "go\n").has_value());  // opening the file asks for a cleanup pass

  std::set<std::string> want(others.begin(), others.end());
  want.insert("app.log");
  for (int i = 0; i < 3; ++i) want.insert(backups[i] + ".gz");
  ASSERT_TRUE(WaitFor([&] {
    const auto names = Names(dir.Path());
    return std::set<std::string>(names.begin(), names.end()) == want;
  })) << ::testing::PrintToString(Names(dir.Path()));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Gunzip(dir.Path() / (backups[i] + ".gz")), "content of " + backups[i]);
}

TEST(RotatingFile, PrunesByAge) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  const std::string old1 = "app-" + Stamp(now - 40 * day) + ".log.gz";
  const std::string old2 = "app-" + Stamp(now - 31 * day) + ".log";
  const std::string young = "app-" + Stamp(now - 2 * day) + ".log";
  for (const auto& n : {old1, old2, young}) WriteFile(dir.Path() / n, n);

  logger::RotatingFile f({dir.File("app.log"), 1, 10, 30, true});
  ASSERT_TRUE(Put(f, "go\n").has_value());
  const std::vector<std::string> want = {young + ".gz", "app.log"};
  ASSERT_TRUE(WaitFor([&] { return Names(dir.Path()) == want; }))
      << ::testing::PrintToString(Names(dir.Path()));
}

TEST(RotatingFile, UnusableDirectoryFailsEveryWriteWithoutHarm) {
  TempDir dir;
  // A regular file stands where the log's folder should be, so the folder cannot be made whatever
  // rights the test runs with. Close still succeeds with nothing open.
  WriteFile(dir.Path() / "blocker", "x");
  logger::RotatingFile f({dir.File("blocker/app.log"), 1, 5, 30, true});
  EXPECT_FALSE(Put(f, "a\n").has_value());
  EXPECT_FALSE(Put(f, "b\n").has_value());
  EXPECT_TRUE(f.Close().ok());
}

// Reopening appends rather than truncates. The file is read while the log is still open, so a
// write must have reached it by the time Put returns.
TEST(RotatingFile, WriteAfterCloseReopens) {
  TempDir dir;
  logger::RotatingFile f({dir.File("app.log"), 1, 5, 30, true});
  ASSERT_TRUE(Put(f, "a\n").has_value());
  EXPECT_TRUE(f.Close().ok());
  ASSERT_TRUE(Put(f, "b\n").has_value());
  EXPECT_EQ(ReadFile(dir.Path() / "app.log"), "a\nb\n");
}

// A log file whose path is beyond MAX_PATH: its folders are made, it is written and rotated, and
// the backup is compressed beside it.
TEST(RotatingFile, APathBeyondMaxPathIsWrittenRotatedAndCompressed) {
  TempDir dir;
  std::string deep = platform::FromFsPath(dir.Path());
  for (char c : std::string("vwxyz")) deep = platform::JoinPath(deep, std::string(60, c));
  ASSERT_GT(deep.size(), 300u);
  const std::string path = platform::JoinPath(deep, "app.log");
  platform::Env* env = platform::Env::Default();
  logger::RotatingFile f({path, 1, 5, 30, true});
  for (char c : std::string("abc"))
    ASSERT_TRUE(Put(f, std::string(400 * 1000, c) + "\n").has_value()) << c;
  EXPECT_EQ(platform::ReadFileText(path).value_or(""), std::string(400 * 1000, 'c') + "\n");
  auto compressed = [&] {
    const auto names = env->ListDir(deep).value_or(std::vector<std::string>{});
    return names.size() == 2 && std::any_of(names.begin(), names.end(), [](const std::string& n) {
             return n.ends_with(".log.gz");
           });
  };
  EXPECT_TRUE(WaitFor(compressed))
      << ::testing::PrintToString(env->ListDir(deep).value_or(std::vector<std::string>{}));
  EXPECT_TRUE(f.Close().ok());
  EXPECT_FALSE(env->RemovePathIfExists(
      platform::JoinPath(platform::FromFsPath(dir.Path()), std::string(60, 'v'))));
}

}  // namespace
