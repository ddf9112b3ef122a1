#include "purging/purging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "cache/cache.h"
#include "inflight/registry.h"
#include "cleanup/cleanup.h"
#include "platform/platform.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/fault_env.h"
#include "utils/layout.h"

namespace {

namespace fs = std::filesystem;
using gateway::PackageDetails;
using namespace std::chrono_literals;
constexpr std::int64_t kMiB = 1024 * 1024;

config::ConfigPtr Cfg(const std::string& dir, std::int64_t capMB, std::int64_t days = 40) {
  auto c = std::make_shared<config::Config>();
  c->DownloadPath = dir;
  c->MaxAllowedSizeInMBInt = capMB;
  c->OldDownloadsToKeepInDaysInt = days;
  return c;
}

// One purging component over a catalogue of its own: the age and size queries look at every
// record of a catalogue, so tests do not share one.
struct Fixture {
  testsupport::TempDir tmp;
  std::string dl = tmp.File("dl");
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<cache::MemoryCatalogue> cat;
  std::shared_ptr<inflight::Registry> reg = inflight::NewRegistry(log);
  testsupport::FaultEnv env;
  std::shared_ptr<purging::PackagePurger> p;

  explicit Fixture(std::int64_t capMB = 20000, std::int64_t days = 40) {
    fs::create_directories(dl);
    auto cfg = Cfg(dl, capMB, days);
    cat = std::make_shared<cache::MemoryCatalogue>(
        log, cfg, [] { return std::shared_ptr<model::GatewayDb>(); });
    EXPECT_FALSE(cat->Init());  // as the run cycle does before anything else
    p = std::make_shared<purging::PackagePurger>(log, cfg, cat, reg, &env);
  }

  // A package file of `bytes` (sparse) and its record, last accessed `age` ago.
  PackageDetails Add(const std::string& name, std::int64_t bytes, std::chrono::seconds age,
                     std::string status = "Downloaded", bool deleted = false) {
    const std::string dir = utils::PackageDir(dl, "SHA256", "sum-" + name);
    fs::create_directories(dir);
    const std::string file = platform::JoinPath(dir, name);
    std::ofstream(file).close();
    fs::resize_file(file, static_cast<std::uintmax_t>(bytes));
    PackageDetails pkg;
    pkg.Checksum = "sum-" + name;
    pkg.HashAlgorithm = "SHA256";
    pkg.Filename = name;
    pkg.FileLocation = file;
    pkg.FileSizeInBytes = bytes;
    pkg.DownloadPath = dl;
    pkg.Status = std::move(status);
    pkg.Deleted = deleted;
    pkg.DownloadTimeStampUTC = util::Now() - age;
    pkg.LastAccessedTimeStampUTC = pkg.DownloadTimeStampUTC;
    EXPECT_FALSE(cat->AddPackageRecord(pkg, {}));
    return pkg;
  }
  PackageDetails Get(const PackageDetails& pkg) {
    return cat->GetPackageRecord(pkg.FileLocation, {}).value();
  }
};

bool Removed(Fixture& f, const PackageDetails& pkg) {
  auto rec = f.Get(pkg);
  return rec.Deleted && rec.Status == "DoesNotExists" && !fs::exists(pkg.FileLocation);
}
bool Kept(Fixture& f, const PackageDetails& pkg) {
  return f.Get(pkg) == pkg && fs::exists(pkg.FileLocation);
}

TEST(ForceCleanUp, DirectoryOfExactlyTheCapDeletesNothing) {
  Fixture f(/*capMB=*/2);
  auto a = f.Add("a.msi", kMiB, 3h);
  auto b = f.Add("b.msi", kMiB, 2h);
  f.p->ForceCleanUp();
  EXPECT_TRUE(Kept(f, a));
  EXPECT_TRUE(Kept(f, b));
  EXPECT_EQ(
      f.log->Find("INFO", "download folder size is: 2 MaxAllowed size is 2 , nothing to do for now")
          .size(),
      1u);
  EXPECT_TRUE(f.log->Find("INFO", "deleting package").empty());
}

TEST(ForceCleanUp, OverTheCapRemovesLeastRecentlyAccessedUntilWithin) {
  Fixture f(/*capMB=*/2);
  // 3.5 MiB in all: removing the oldest 1 MiB package brings it to 2.5 MiB, which counts as 2.
  auto oldest = f.Add("old.msi", kMiB, 5h);
  auto middle = f.Add("mid.msi", kMiB + kMiB / 2, 4h);
  auto newest = f.Add("new.msi", kMiB, 1h);
  f.p->ForceCleanUp();
  EXPECT_TRUE(Removed(f, oldest));
  EXPECT_TRUE(Kept(f, middle));
  EXPECT_TRUE(Kept(f, newest));
  EXPECT_EQ(f.log->Find("INFO", "deleting package from gateway server").size(), 1u);
  EXPECT_EQ(
      f.log->Find("INFO", "download folder size is: 2 MaxAllowed size is 2 , nothing to do for now")
          .size(),
      1u);
  // The package directories stay, only the file goes.
  EXPECT_TRUE(fs::is_directory(fs::path(oldest.FileLocation).parent_path()));
}

// Packages are removed least recently accessed first until the folder is under its cap, also
// those of one burst, which end within the same second: a pass removes some of them, not nothing.
TEST(ForceCleanUp, RemovesSeveralWhenOneIsNotEnoughLeastRecentFirst) {
  struct Case {
    const char* name;
    std::chrono::seconds ageA, ageB, ageC;
  };
  for (const Case& c :
       {Case{"hours apart", 5h, 4h, 3h}, Case{"all of the current second", 0s, 0s, 0s}}) {
    SCOPED_TRACE(c.name);
    Fixture f(/*capMB=*/1);
    auto a = f.Add("a.msi", kMiB, c.ageA);
    auto b = f.Add("b.msi", kMiB, c.ageB);
    auto cc = f.Add("c.msi", kMiB, c.ageC);
    f.p->ForceCleanUp();
    EXPECT_TRUE(Removed(f, a));
    EXPECT_TRUE(Removed(f, b));
    EXPECT_TRUE(Kept(f, cc));
  }
}

TEST(ForceCleanUp, OverTheCapWithOnlyDeletedOrBlacklistedRecordsDoesNothingAndLogsNothing) {
  Fixture f(/*capMB=*/1);
  auto gone = f.Add("gone.msi", 2 * kMiB, 5h, "DoesNotExists", /*deleted=*/true);
  auto black = f.Add("black.msi", kMiB, 6h, "Blacklisted", /*deleted=*/true);
  f.p->ForceCleanUp();
  EXPECT_TRUE(Kept(f, gone));
  EXPECT_TRUE(Kept(f, black));
  EXPECT_TRUE(f.log->Lines().empty());
}

TEST(ForceCleanUp, MissingDownloadDirectoryIsLoggedWithItsCode) {
  Fixture f(1);
  fs::remove_all(f.dl);
  f.p->ForceCleanUp();
  auto lines = f.log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].code, "DownloadDirSizeInMBFailed");
  // As many arguments as placeholders: the directory, then the error.
  EXPECT_TRUE(lines[0].message.starts_with(
      "failed to determine the size of download folder : " + f.dl + " with error "))
      << lines[0].message;
  EXPECT_EQ(lines[0].message.find("%!"), std::string::npos) << lines[0].message;
}

TEST(CleanUp, RemovesPackagesPastTheRetentionOnly) {
  Fixture f(20000, /*days=*/40);
  auto past = f.Add("past.msi", 10, 40 * 24h + 1s);
  auto within = f.Add("within.msi", 10, 39 * 24h);
  auto black = f.Add("black.msi", 10, 400 * 24h, "Blacklisted", /*deleted=*/true);
  auto blackWithin = f.Add("black-within.msi", 10, 39 * 24h, "Blacklisted", /*deleted=*/true);
  auto stuck = f.Add("stuck.msi", 10, 41 * 24h, "Downloading");
  EXPECT_FALSE(f.p->CleanUp());
  EXPECT_TRUE(Removed(f, past));
  // Whatever the status, when not deleted; a download that never finished owns no file.
  EXPECT_EQ(f.Get(stuck).Status, "DoesNotExists");
  EXPECT_TRUE(fs::exists(stuck.FileLocation));
  EXPECT_TRUE(Kept(f, within));
  // A failed fetch's record ages out like a package (it owns no file: none is touched); one within
  // the retention is kept, and so is the record of a package removed by this very pass.
  EXPECT_FALSE(f.cat->GetPackageRecord(black.FileLocation, {}).has_value());
  EXPECT_TRUE(fs::exists(black.FileLocation));
  EXPECT_TRUE(Kept(f, blackWithin));
  EXPECT_EQ(f.log->Find("INFO", "File deleted saved at location: " + past.FileLocation).size(), 1u);
  // The next pass takes the records it marked, which are past the retention too.
  EXPECT_FALSE(f.p->CleanUp());
  EXPECT_FALSE(f.cat->GetPackageRecord(past.FileLocation, {}).has_value());
  EXPECT_FALSE(f.cat->GetPackageRecord(stuck.FileLocation, {}).has_value());
  EXPECT_TRUE(Kept(f, within));
  EXPECT_TRUE(Kept(f, blackWithin));
}

// However young they are, no more than the cap of records with Deleted set stay: the least
// recently accessed go first, a record whose content is being fetched again stays, and the
// records of live packages are never counted or touched.
TEST(DropFailedRecords, KeepsAtMostTheCapLeastRecentlyAccessedGoingFirst) {
  Fixture f(20000, /*days=*/40);
  std::vector<PackageDetails> failed;
  for (int i = 0; i < 8; ++i) {
    failed.push_back(f.Add("failed" + std::to_string(i) + ".msi", 10, std::chrono::hours(80 - i),
                           i % 2 ? "Blacklisted" : "DoesNotExists",
                           /*deleted=*/true));
  }
  ASSERT_TRUE(
      *f.reg->AddEntry("SHA256", failed[1].Checksum, {"http://up/again"}));  // being fetched again
  auto hosted = f.Add("hosted.msi", 10, 400h);
  EXPECT_FALSE(f.p->DropFailedRecords(4));
  auto present = [&](const PackageDetails& p) {
    return f.cat->GetPackageRecord(p.FileLocation, {}).has_value();
  };
  // failed[0], [2], [3] and [4] (the oldest but the one in flight) make room for the cap.
  const bool expected[] = {false, true, false, false, false, true, true, true};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(present(failed[i]), expected[i]) << i;
  EXPECT_TRUE(Kept(f, hosted));
  EXPECT_EQ(f.log->Find("INFO", "removed 4 records of failed or removed packages, 4 kept").size(),
            1u);
  EXPECT_FALSE(f.p->DropFailedRecords(4));
  EXPECT_EQ(f.log->Find("INFO", "removed").size(), 1u) << "nothing more to do";

  // The periodic stale pass ages them out too, without the agent's purge request.
  auto aged = f.Add("aged.msi", 10, 41 * 24h, "Blacklisted", /*deleted=*/true);
  cleanup::StaleDownloadCleanup c(f.log, Cfg(f.dl, 20000, 40), f.cat, f.p, f.reg);
  EXPECT_FALSE(c.cleanStaleDownloads());
  EXPECT_FALSE(present(aged));
  EXPECT_TRUE(present(failed[7]));
}

TEST(DeletePackage, FileAlreadyGoneStillMarksTheRecord) {
  Fixture f;
  auto pkg = f.Add("byhand.msi", 10, 1h);
  fs::remove(pkg.FileLocation);
  EXPECT_FALSE(f.p->DeletePackage(pkg));
  EXPECT_TRUE(pkg.Deleted);
  EXPECT_EQ(pkg.Status, "DoesNotExists");
  EXPECT_TRUE(Removed(f, pkg));
}

// A package folder, type folder or file that is a link leads out of the download folder: the
// record is marked deleted, and what the link leads to stays as it is (the link too).
TEST(DeletePackage, ALinkedPackageFolderOrFileIsNotEmptied) {
  struct Case {
    const char* name;
    std::function<fs::path(Fixture&, const PackageDetails&, const fs::path& outside)>
        link;  // the link made
  } cases[] = {
      {"file",
       [](Fixture&, const PackageDetails& pkg, const fs::path& outside) {
         fs::remove(pkg.FileLocation);
         fs::create_symlink(outside / "keep.bin", pkg.FileLocation);
         return fs::path(pkg.FileLocation);
       }},
      {"package-folder",
       [](Fixture&, const PackageDetails& pkg, const fs::path& outside) {
         const fs::path dir = fs::path(pkg.FileLocation).parent_path();
         fs::remove_all(dir);
         fs::create_directory_symlink(outside, dir);
         return dir;
       }},
      {"type-folder",
       [](Fixture& f, const PackageDetails& pkg, const fs::path& outside) {
         const fs::path typeDir = fs::path(f.dl) / "SHA256";
         fs::remove_all(typeDir);
         fs::create_directories(outside / fs::path(pkg.FileLocation).parent_path().filename());
         std::ofstream(outside / fs::path(pkg.FileLocation).parent_path().filename() / pkg.Filename)
             << "kept";
         fs::create_directory_symlink(outside, typeDir);
         return typeDir;
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    const fs::path outside = f.tmp.Path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.bin") << "not the gateway's";
    auto pkg = f.Add("linked.bin", 10, 1h);
    // The package folder's own name, for the case that links it: the file is then found there.
    std::ofstream(outside / pkg.Filename) << "kept";
    fs::path link;
    try {
      link = c.link(f, pkg, outside);
    } catch (const fs::filesystem_error& e) {
      GTEST_SKIP() << "links cannot be made here: " << e.what();
    }
    const auto before = fs::symlink_status(link).type();
    EXPECT_FALSE(f.p->DeletePackage(pkg)) << c.name;
    EXPECT_TRUE(f.Get(pkg).Deleted) << c.name;
    EXPECT_TRUE(fs::exists(pkg.FileLocation)) << c.name << ": what the link leads to was removed";
    EXPECT_TRUE(fs::exists(outside / "keep.bin")) << c.name;
    EXPECT_EQ(fs::symlink_status(link).type(), before) << c.name;
    EXPECT_EQ(f.p->DeletePath(pkg.FileLocation).Is(utils::ErrLinkedPath()), true) << c.name;
    EXPECT_TRUE(fs::exists(pkg.FileLocation)) << c.name;
  }
}

TEST(DeletePackage, MarksTheStoredRecordKeepingChangesMadeSinceItWasPicked) {
  Fixture f;
  auto picked = f.Add("busy.msi", 10, 1h);
  // Serves counted after the purge picked its copy.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(f.cat->UpdatePackageRecordFunc(picked.FileLocation,
                                               [](PackageDetails& p) {
                                                 p.ServeCount++;
                                                 return errors::Error();
                                               },
                                               {}));
  }
  EXPECT_FALSE(f.p->DeletePackage(picked));
  auto rec = f.Get(picked);
  EXPECT_EQ(rec.ServeCount, 5);
  EXPECT_TRUE(rec.Deleted);
  EXPECT_EQ(rec.Status, "DoesNotExists");
  EXPECT_EQ(picked, rec);
}

TEST(DeletePackage, RemovesTheStoredFileWhenItsNameDiffersFromTheKey) {
  Fixture f;
  const std::string dir = utils::PackageDir(f.dl, "MD5", "abc");
  fs::create_directories(dir);
  const std::string file = platform::JoinPath(dir, "real.msi");
  std::ofstream(file) << "data";
  PackageDetails pkg;
  pkg.Checksum = "abc";
  pkg.HashAlgorithm = "MD5";
  pkg.Filename = "real.msi";
  pkg.FileLocation = platform::JoinPath(dir, "get?id=7");
  pkg.DownloadPath = f.dl;
  pkg.Status = "Downloaded";
  ASSERT_FALSE(f.cat->AddPackageRecord(pkg, {}));
  EXPECT_FALSE(f.p->DeletePackage(pkg));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(f.Get(pkg).Status, "DoesNotExists");
}

TEST(DeletePackage, FileThatCannotBeRemovedLeavesTheRecordAlone) {
  Fixture f;
  auto pkg = f.Add("held.msi", 10, 1h);
  const auto before = f.Get(pkg);
  f.env.removePath = [](const std::string& p) { return errors::Error::New("denied " + p); };
  auto err = f.p->DeletePackage(pkg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("failed to delete filepackage: "), std::string::npos);
  EXPECT_EQ(f.Get(pkg), before);
}

TEST(DownloadDirSizeInMB, RoundsDownAndFailsWithoutTheDirectory) {
  Fixture f;
  std::ofstream(f.dl + "/x").close();
  fs::resize_file(f.dl + "/x", kMiB - 1);
  EXPECT_EQ(f.p->DownloadDirSizeInMB(), std::make_pair(std::int64_t{0}, errors::Error()));
  fs::resize_file(f.dl + "/x", 3 * kMiB);
  EXPECT_EQ(f.p->DownloadDirSizeInMB(), std::make_pair(std::int64_t{3}, errors::Error()));
  // The size counted before the walk stopped comes with its error.
  f.env.dirSize = [](const std::string&) {
    return std::pair<std::int64_t, errors::Error>{2, errors::Error::New("unreadable entry")};
  };
  auto partial = f.p->DownloadDirSizeInMB();
  EXPECT_EQ(partial.first, 2);
  EXPECT_TRUE(partial.second);
  fs::remove_all(f.dl);
  EXPECT_TRUE(f.p->DownloadDirSizeInMB().second);
}

TEST(DeletePath, RemovesTreesAndAcceptsMissingPaths) {
  Fixture f;
  fs::create_directories(f.dl + "/t/u");
  std::ofstream(f.dl + "/t/u/file") << "x";
  EXPECT_FALSE(f.p->DeletePath(f.dl + "/t"));
  EXPECT_FALSE(fs::exists(f.dl + "/t"));
  EXPECT_FALSE(f.p->DeletePath(f.dl + "/never"));
}

TEST(ForceCleanUp, ConcurrentPassesRemoveEachPackageOnce) {
  Fixture f(/*capMB=*/2);
  std::vector<PackageDetails> pkgs;
  for (int i = 0; i < 6; ++i)
    pkgs.push_back(f.Add("p" + std::to_string(i) + ".msi", kMiB, std::chrono::hours(10 - i)));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { f.p->ForceCleanUp(); });
  for (auto& t : ts) t.join();
  auto [size, sizeErr] = f.p->DownloadDirSizeInMB();
  ASSERT_FALSE(sizeErr);
  EXPECT_LE(size, 2);
  // Passes do not coordinate, so how many go is open; but file and record always agree, and the
  // least recently accessed package is the first to go.
  EXPECT_TRUE(Removed(f, pkgs[0]));
  for (const auto& p : pkgs) EXPECT_TRUE(Removed(f, p) || Kept(f, p)) << p.FileLocation;
  for (const auto& e : f.log->Find("ERROR", "")) ADD_FAILURE() << e.code << " " << e.message;
}

}  // namespace

namespace {

// Packages whose download is queued or running in this process are not purged, however old;
// the next package in line goes instead.
TEST(Purging, LeavesPackagesWhoseDownloadRunsAlone) {
  Fixture f(/*capMB=*/1);
  // Several in-flight packages come first, so the size pass must look past its first pick.
  std::vector<PackageDetails> running;
  for (int i = 0; i < 6; ++i) {
    running.push_back(f.Add("running" + std::to_string(i) + ".msi", kMiB,
                            std::chrono::hours(100 - i), "Downloading"));
    ASSERT_TRUE(*f.reg->AddEntry("SHA256", running.back().Checksum,
                                 {"http://up/running" + std::to_string(i)}));
  }
  auto refetched = f.Add("refetched.msi", kMiB, 90h);  // hosted, being fetched again
  ASSERT_TRUE(*f.reg->AddEntry("SHA256", refetched.Checksum, {"http://up/other-url"}));
  auto idle = f.Add("idle.msi", kMiB, 80h);
  auto fresh = f.Add("fresh.msi", kMiB, 1h);

  f.p->ForceCleanUp();  // 10 MiB against a cap of 1 MiB
  EXPECT_TRUE(Removed(f, idle));
  EXPECT_TRUE(Removed(f, fresh));
  for (const auto& r : running) EXPECT_TRUE(Kept(f, r)) << r.FileLocation;
  EXPECT_TRUE(Kept(f, refetched));

  // Purging by age and a direct removal leave them alone too.
  Fixture g(/*capMB=*/20000, /*days=*/1);
  auto old = g.Add("old.msi", kMiB, 72h);
  auto busy = g.Add("busy.msi", kMiB, 72h);  // hosted, being fetched again
  ASSERT_TRUE(*g.reg->AddEntry("SHA256", busy.Checksum, {"http://up/busy"}));
  EXPECT_FALSE(g.p->CleanUp());
  EXPECT_TRUE(Removed(g, old));
  EXPECT_TRUE(Kept(g, busy));
  EXPECT_TRUE(g.p->DeletePackage(busy));
  EXPECT_TRUE(Kept(g, busy));
  EXPECT_TRUE(g.log->Find("ERROR", "").empty());
  // Once the download has ended, the package can go.
  ASSERT_TRUE(g.reg->RemoveEntry("SHA256", busy.Checksum, 1));
  EXPECT_FALSE(g.p->DeletePackage(busy));
  EXPECT_TRUE(Removed(g, busy));
}

// A fetch of one content under two URLs: the sibling ("…/pkg.msi") never finished and its record
// stayed "Downloading", keyed at the path of the file the other URL ("…/pkg.msi?sig=1") fetched.
// Removing the sibling's record (stale cleanup, age or size purge), or a second hosted record of
// the same file, leaves the file to the record that still names it.
TEST(DeletePackage, AFileGoesOnlyWithTheLastLiveRecordThatNamesIt) {
  for (const std::string how : {"stale", "age", "size"}) {
    SCOPED_TRACE(how);
    Fixture f(/*capMB=*/how == "size" ? 1 : 20000, /*days=*/1);
    auto hosted = f.Add("pkg.msi", kMiB, 1h);  // the file and a record named after it
    ASSERT_FALSE(f.cat->DeletePackageRecord(hosted, {}));
    PackageDetails signed1 = hosted, signed2 = hosted, sibling = hosted;
    signed1.FileLocation = hosted.FileLocation + "?sig=1";
    signed2.FileLocation = hosted.FileLocation + "?sig=2";
    signed2.LastAccessedTimeStampUTC = util::Now() - 48h;  // past the age limit, and older
    sibling.Status = "Downloading";
    sibling.Filename.clear();
    sibling.FileSizeInBytes = 0;
    sibling.LastAccessedTimeStampUTC = sibling.DownloadTimeStampUTC = util::Now() - 72h;
    for (const auto& r : {signed1, signed2, sibling}) ASSERT_FALSE(f.cat->AddPackageRecord(r, {}));
    auto other = f.Add("other.msi", kMiB, 30h);  // another package, older than the live one

    if (how == "stale") {
      auto cfg = Cfg(f.dl, 20000);
      cleanup::StaleDownloadCleanup c(f.log, cfg, f.cat, f.p, f.reg);
      EXPECT_FALSE(c.cleanStaleDownloads());
      PackageDetails s2 = signed2;
      EXPECT_FALSE(f.p->DeletePackage(s2));
    } else if (how == "age") {
      EXPECT_FALSE(f.p->CleanUp());
      EXPECT_TRUE(Removed(f, other));
    } else {
      f.p->ForceCleanUp();  // 2 MiB against 1 MiB: the sibling and signed2 free nothing, `other`
                            // goes
      EXPECT_TRUE(Removed(f, other));
    }
    EXPECT_EQ(f.Get(sibling).Status, "DoesNotExists");
    EXPECT_TRUE(f.Get(signed2).Deleted);
    EXPECT_EQ(f.Get(signed1), signed1);
    EXPECT_TRUE(fs::exists(hosted.FileLocation));
    // The last record that names the file takes it along.
    PackageDetails last = signed1;
    EXPECT_FALSE(f.p->DeletePackage(last));
    EXPECT_FALSE(fs::exists(hosted.FileLocation));
  }
}

TEST(DeletePackage, LeavesARecordThatChangedSinceItWasPicked) {
  Fixture f(/*capMB=*/100);
  auto picked = f.Add("stale.msi", kMiB, 2h);
  // Meanwhile the package's download ended and its record was replaced.
  auto now = picked;
  now.Status = "Blacklisted";
  now.Deleted = true;
  now.DownloadTimeStampUTC = util::Now();
  ASSERT_FALSE(f.cat->UpdatePackageRecord(now, {now.Checksum}));
  EXPECT_TRUE(f.p->DeletePackage(picked));
  EXPECT_EQ(f.Get(picked).Status, "Blacklisted");
  // The record is checked before the file is touched: a record that still names its file keeps it.
  auto hosted = f.Add("refetched.msi", kMiB, 2h);
  auto fresh = hosted;
  fresh.DownloadTimeStampUTC = util::Now();  // downloaded again since it was picked
  ASSERT_FALSE(f.cat->UpdatePackageRecord(fresh, {fresh.Checksum}));
  EXPECT_TRUE(f.p->DeletePackage(hosted));
  EXPECT_EQ(f.Get(hosted), fresh);
  EXPECT_TRUE(fs::exists(hosted.FileLocation));
  // A record that is already marked is left as it is, without an error.
  auto again = f.Add("gone.msi", kMiB, 2h);
  ASSERT_FALSE(f.p->DeletePackage(again));
  auto copy = f.Get(again);
  EXPECT_FALSE(f.p->DeletePackage(again));
  EXPECT_EQ(f.Get(again), copy);
}

}  // namespace

namespace {

// The size pass weighs hosted packages against the cap: the temporary files of a fetch in flight
// (its body, the state of a kept one) are no package it could remove, so they never make it remove
// one; the same files left by no running fetch count as the folder's bytes do.
TEST(ForceCleanUp, BytesOfFetchesInFlightNeverEvictHostedPackages) {
  for (const bool inFlight : {true, false}) {
    SCOPED_TRACE(inFlight ? "in flight" : "left behind");
    Fixture f(/*capMB=*/4);
    auto a = f.Add("a.msi", kMiB, 3h);
    auto b = f.Add("b.msi", 2 * kMiB, 2h);
    const std::string dir = utils::PackageDir(f.dl, "SHA256", "sum-fetching");
    fs::create_directories(dir);
    const std::string body =
        platform::JoinPath(dir, ".0b3e1f6a-8f43-4c1e-9a5e-1d2c3b4a5f60.partial");
    std::ofstream(body).close();
    fs::resize_file(body, 6 * kMiB);
    std::ofstream(body + ".resume") << "{}";
    if (inFlight)
      ASSERT_TRUE(*f.reg->AddEntry("SHA256", "sum-fetching", {"http://up/fetching.msi"}));
    f.p->ForceCleanUp();  // 9 MiB in the folder, 3 of them hosted
    EXPECT_EQ(Kept(f, a), inFlight);
    EXPECT_EQ(Kept(f, b), inFlight);
    EXPECT_EQ(f.log->Find("INFO", "deleting package from gateway server").size(),
              inFlight ? 0u : 2u);
    EXPECT_EQ(f.log->Find("INFO", "MaxAllowed size is 4 , nothing to do for now").size(),
              inFlight ? 1u : 0u)
        << f.log->Text();
    EXPECT_TRUE(fs::exists(body));
  }
}

}  // namespace

namespace {

// One package asked for under many URLs (signed ones, each with its own query): a record per URL,
// all naming one file.
std::vector<PackageDetails> AddURLRecords(Fixture& f, std::size_t n, const std::string& name,
                                          std::chrono::seconds age,
                                          const std::string& status = "Downloaded") {
  const std::string dir = utils::PackageDir(f.dl, "SHA256", "sum-" + name);
  fs::create_directories(dir);
  std::ofstream(platform::JoinPath(dir, name)) << "one package, many URLs";
  std::vector<PackageDetails> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PackageDetails pkg;
    pkg.Checksum = "sum-" + name;
    pkg.HashAlgorithm = "SHA256";
    pkg.RequestedURL = "http://up/" + name + "?sig=" + std::to_string(i);
    pkg.Filename = status == "Downloaded" ? name : "";
    pkg.FileLocation = platform::JoinPath(dir, name + "?sig=" + std::to_string(i));
    pkg.DownloadPath = f.dl;
    pkg.Status = status;
    pkg.DownloadTimeStampUTC = util::Now() - age;
    pkg.LastAccessedTimeStampUTC = pkg.DownloadTimeStampUTC;
    EXPECT_FALSE(f.cat->AddPackageRecord(pkg, {}));
    out.push_back(std::move(pkg));
  }
  return out;
}

std::size_t CountMarked(Fixture& f, const std::vector<PackageDetails>& recs) {
  std::size_t n = 0;
  for (const auto& r : recs) {
    auto now = f.cat->GetPackageRecord(r.FileLocation, {});
    if (now && now->Deleted && now->Status == "DoesNotExists") ++n;
  }
  return n;
}

// 16,000 records of one content past the retention go in one purge, the file they share once, with
// the last of them; a record of the content still within the retention keeps the file.
TEST(CleanUp, ManyRecordsOfOneContentGoWithTheFileTheyShare) {
  constexpr std::size_t kRecords = 16000;
  for (const bool youngOneLeft : {false, true}) {
    SCOPED_TRACE(youngOneLeft ? "one record within the retention" : "all past the retention");
    Fixture f(20000, /*days=*/40);
    auto old = AddURLRecords(f, kRecords, "signed.msi", 41 * 24h);
    PackageDetails young;
    if (youngOneLeft) {
      young = old.back();
      young.FileLocation += "&fresh";
      young.LastAccessedTimeStampUTC = util::Now() - 1h;
      ASSERT_FALSE(f.cat->AddPackageRecord(young, {}));
    }
    const std::string file = utils::PackageFilePath(old.front());
    EXPECT_FALSE(f.p->CleanUp());
    EXPECT_EQ(CountMarked(f, old), kRecords);
    EXPECT_EQ(fs::exists(file), youngOneLeft);
    EXPECT_EQ(f.log->Find("INFO", "File deleted saved at location: " + file).size(),
              youngOneLeft ? 0u : 1u);
    EXPECT_TRUE(f.log->Find("ERROR", "").empty()) << f.log->Text();
    if (youngOneLeft) EXPECT_EQ(f.Get(young), young);
  }
}

// The stale pass over 16,000 downloads of one content that never finished: every record goes,
// and no file, which none of them owns.
TEST(StalePass, ManyStuckDownloadsOfOneContentAreAllRemoved) {
  constexpr std::size_t kRecords = 16000;
  Fixture f;
  auto stuck = AddURLRecords(f, kRecords, "stuck.msi", 1h, "Downloading");
  auto cfg = Cfg(f.dl, 20000, 40);  // no retry cycle: a download is stale 30 s after its start
  cleanup::StaleDownloadCleanup c(f.log, cfg, f.cat, f.p, f.reg);
  EXPECT_FALSE(c.cleanStaleDownloads());
  EXPECT_EQ(CountMarked(f, stuck), kRecords);
  EXPECT_TRUE(fs::exists(
      platform::JoinPath(utils::PackageDir(f.dl, "SHA256", "sum-stuck.msi"), "stuck.msi")));
}

// A clock set back leaves records with times in the future. Each pass takes them as written now:
// they age, go stale and count for the size cap from now on, instead of being the newest of all
// until the clock has caught up.
TEST(Housekeeping, TimesInTheFutureCountAsNow) {
  struct Case {
    const char* name;
    std::string status;
    std::int64_t capMB;
    std::function<void(Fixture&)> pass;
    bool removed;  // the package goes in this very pass
  } cases[] = {
      // Not old: kept, its last access now the present.
      {"age purge", "Downloaded", 20000, [](Fixture& f) { EXPECT_FALSE(f.p->CleanUp()); }, false},
      // The only package over the cap: one accessed now may go, one "in the future" never would.
      {"size purge", "Downloaded", 0, [](Fixture& f) { f.p->ForceCleanUp(); }, true},
      // No retry cycle: a download is stale 30 s after its start, so one started now is.
      {"stale pass", "Downloading", 20000,
       [](Fixture& f) {
         cleanup::StaleDownloadCleanup c(f.log, Cfg(f.dl, 20000, 40), f.cat, f.p, f.reg);
         EXPECT_FALSE(c.cleanStaleDownloads());
       },
       true},
  };
  for (const auto& c : cases) {
    for (const auto ahead : {24h * 1, 24h * 400}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(ahead.count()) + " h ahead");
      Fixture f(c.capMB, 40);
      auto pkg = f.Add("ahead.msi", kMiB, 0s, c.status);
      pkg.DownloadTimeStampUTC = util::Now() + ahead;
      pkg.LastAccessedTimeStampUTC = pkg.DownloadTimeStampUTC;
      ASSERT_FALSE(f.cat->AddPackageRecord(pkg, {}));
      const util::Time before = util::Now();
      c.pass(f);
      auto rec = f.Get(pkg);
      EXPECT_EQ(rec.Status == "DoesNotExists", c.removed) << rec.Status;
      EXPECT_GE(rec.LastAccessedTimeStampUTC, before);
      EXPECT_LE(rec.LastAccessedTimeStampUTC, util::Now());
      EXPECT_LE(rec.DownloadTimeStampUTC, util::Now());
      EXPECT_EQ(f.log->Find("WARN", "1 package records had times in the future").size(), 1u)
          << f.log->Text();
    }
  }
}

// A package just handed out is the most recently used whatever its record says yet: redirected to
// with its serve still queued (its last access not applied), or being streamed. Both purges leave
// it and take the next one; once the serve is applied, the record's own time counts.
TEST(Purges, LeaveAPackageJustRedirectedToOrBeingStreamed) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(servecount::HandedOut&, const PackageDetails&)> handOut;
  } cases[] = {
      {"redirected",
       [](servecount::HandedOut& h, const PackageDetails& p) {
         h.Redirected(p.FileLocation);
         return std::shared_ptr<void>();
       }},
      {"streamed", [](servecount::HandedOut& h,
                      const PackageDetails& p) { return h.Streaming(utils::PackageFilePath(p)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Size: the least recently accessed of the two goes, unless it was just handed out.
      Fixture f(/*capMB=*/1);
      auto handed = f.Add("handed.msi", kMiB, 5h);
      auto other = f.Add("other.msi", kMiB, 1h);
      auto tracker = std::make_shared<servecount::HandedOut>();
      purging::PackagePurger p(f.log, Cfg(f.dl, 1), f.cat, f.reg, &f.env, tracker);
      auto hold = c.handOut(*tracker, handed);
      p.ForceCleanUp();
      EXPECT_TRUE(Kept(f, handed));
      EXPECT_TRUE(Removed(f, other));
    }
    {
      // Age: past the retention by its record, just asked for in fact.
      Fixture f(20000, /*days=*/40);
      auto handed = f.Add("handed.msi", 10, 41 * 24h);
      auto tracker = std::make_shared<servecount::HandedOut>();
      purging::PackagePurger p(f.log, Cfg(f.dl, 20000, 40), f.cat, f.reg, &f.env, tracker);
      auto hold = c.handOut(*tracker, handed);
      EXPECT_FALSE(p.CleanUp());
      EXPECT_TRUE(Kept(f, handed));
      // The serve applied (or the stream over), the record's time says it all again.
      hold.reset();
      ASSERT_TRUE(f.cat->UpdatePackageRecordFunc(handed.FileLocation,
                                                 [](PackageDetails& r) {
                                                   r.LastAccessedTimeStampUTC = util::Now();
                                                   return errors::Error();
                                                 },
                                                 {}));
      auto applied = f.Get(handed);
      EXPECT_FALSE(tracker->Holds(applied));
      EXPECT_FALSE(p.CleanUp());
      EXPECT_TRUE(Kept(f, applied));  // accessed now: not old
    }
  }
}

}  // namespace
