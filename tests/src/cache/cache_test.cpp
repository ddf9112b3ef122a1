#include "cache/cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "localdb/sqlite_database.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/call_at_once.h"
#include "support/capture_log.h"

namespace {

using gateway::PackageDetails;
using namespace std::chrono_literals;

util::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return util::Time{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

PackageDetails Pkg(const std::string& loc, std::string status = "Downloaded") {
  PackageDetails p;
  p.Checksum = "sum-" + loc;
  p.HashAlgorithm = "SHA256";
  p.FileLocation = loc;
  p.DownloadPath = "/dl";
  p.Status = std::move(status);
  return p;
}

std::vector<std::string> Locations(const std::vector<PackageDetails>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.FileLocation);
  return out;
}

// A local database that records what the catalogue hands it.
class FakeGatewayDb final : public model::GatewayDb {
 public:
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<PackageDetails>> writes;  // the records of each write
  std::vector<std::vector<std::string>> removals;   // the locations each write removed
  std::vector<PackageDetails> rows;
  errors::Error readErr, writeErr;
  bool throwOnWrite = false;
  bool holdNextWrite = false;  // the next write waits, before it is recorded, until Release
  bool holding = false;

  errors::Error AddAllPackageRecords(gateway::PackageList pkgs,
                                     const gateway::Transaction& t) override {
    return WritePackageChanges(pkgs, {}, t);
  }
  errors::Error WritePackageChanges(gateway::PackageList pkgs,
                                    const std::vector<std::string>& removed,
                                    const gateway::Transaction&) override {
    if (throwOnWrite) throw std::runtime_error("disk on fire");
    std::vector<PackageDetails> copy;
    for (std::size_t i = 0; i < pkgs.size(); ++i) copy.push_back(pkgs[i]);
    std::unique_lock lock(m);
    if (holdNextWrite) {
      holdNextWrite = false;
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !holding; });
    }
    writes.push_back(std::move(copy));
    removals.push_back(removed);
    cv.notify_all();
    return writeErr;
  }
  errors::Result<std::vector<PackageDetails>> GetAllPackageRecords(
      const gateway::Transaction&) override {
    if (readErr) return errors::Fail(readErr);
    return rows;
  }
  bool WaitWrites(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return writes.size() >= n; });
  }
  std::size_t Writes() {
    std::lock_guard lock(m);
    return writes.size();
  }
  bool WaitHolding() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return holding; });
  }
  void Release() {
    std::lock_guard lock(m);
    holding = false;
    cv.notify_all();
  }
  errors::Error AddClientStatistics(const gateway::ClientDetails&) override { return {}; }
  errors::Error DeleteAllClientStats() override { return {}; }
  errors::Error DeleteReportedClientStats(const std::vector<gateway::ClientDetails>&) override {
    return {};
  }
  errors::Result<std::vector<gateway::ClientDetails>> GetAllClientStatistics() override {
    return {};
  }
  errors::Result<gateway::ClientDetails> GetClientStatistics(const std::string&) override {
    return {};
  }
  errors::Error Init() override { return {}; }
  errors::Error UpdateClientStatistics(const gateway::ClientDetails&) override { return {}; }
  errors::Error ApplyClientStatisticsBatch(const std::vector<model::ClientStatsDelta>&) override {
    return {};
  }
};

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(db->Init()); }
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<FakeGatewayDb> local = std::make_shared<FakeGatewayDb>();
  std::unique_ptr<cache::MemoryCatalogue> db =
      std::make_unique<cache::MemoryCatalogue>(log, cfg, [this] { return local; });
  gateway::Transaction txn{"t"};
};

TEST_F(CatalogueTest, RefusedRecordsNameTheRuleAndLeaveTheStoreWritable) {
  struct Case {
    const char* name;
    void (*breakIt)(PackageDetails&);
    std::string storeError;
  };
  const Case cases[] = {
      {"empty checksum", [](PackageDetails& p) { p.Checksum.clear(); },
       "missing value for index 'Checksum'"},
      {"empty download path", [](PackageDetails& p) { p.DownloadPath.clear(); },
       "missing value for index 'download_path'"},
      {"empty location", [](PackageDetails& p) { p.FileLocation.clear(); },
       "object missing primary index"},
      {"all empty", [](PackageDetails& p) { p = PackageDetails{}; },
       "object missing primary index"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageDetails bad = Pkg("/dl/x");
    c.breakIt(bad);
    auto err = db->AddPackageRecord(bad, txn);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(),
              textfmt::Sprintf("Failed to save package: %v. Error %s", bad, c.storeError));
    err = db->UpdatePackageRecord(bad, txn);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(),
              textfmt::Sprintf("Failed to update package: %v. Error %s", bad, c.storeError));
    // Nothing of the refused write is visible, and the next writer gets through.
    ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/ok" + std::to_string(n++)), txn));
    auto all = db->GetAllHostedPackages();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), static_cast<std::size_t>(n));
  }
}

TEST_F(CatalogueTest, AddAndUpdateReplaceByLocationDeleteNeedsTheRecord) {
  PackageDetails first = Pkg("/dl/a");
  first.ServeCount = 1;
  PackageDetails second = first;
  second.ServeCount = 2;
  ASSERT_FALSE(db->AddPackageRecord(first, txn));
  ASSERT_FALSE(db->AddPackageRecord(second, txn));
  auto got = db->GetPackageRecord("/dl/a", txn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
  EXPECT_EQ(db->GetAllHostedPackages()->size(), 1u);

  // Updating an unknown record adds it; changing the location adds a second record.
  ASSERT_FALSE(db->UpdatePackageRecord(Pkg("/dl/b"), txn));
  PackageDetails moved = second;
  moved.FileLocation = "/dl/c";
  ASSERT_FALSE(db->UpdatePackageRecord(moved, txn));
  EXPECT_EQ(Locations(*db->GetAllHostedPackages()),
            (std::vector<std::string>{"/dl/a", "/dl/b", "/dl/c"}));

  // A copy handed out does not change the stored record.
  got->ServeCount = 99;
  EXPECT_EQ(db->GetPackageRecord("/dl/a", txn)->ServeCount, 2);

  PackageDetails ghost = Pkg("/dl/none");
  auto err = db->DeletePackageRecord(ghost, txn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), textfmt::Sprintf("Failed to delete package: %v. Error not found", ghost));
  ASSERT_FALSE(db->DeletePackageRecord(Pkg("/dl/b"), txn));
  auto gone = db->GetPackageRecord("/dl/b", txn);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "Package not found in db, file location : /dl/b");
  EXPECT_TRUE(gone.error().Is(model::ErrPackageNotFound()));

  // Lookups compare bytes exactly.
  auto upper = db->GetPackageRecord("/DL/A", txn);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), "Package not found in db, file location : /DL/A");

  // Read in place: the same fields as the copy, and no call for a record that is not there.
  int calls = 0;
  EXPECT_TRUE(db->ViewPackageRecord("/dl/a", txn, [&](const model::PackageView& v) {
    ++calls;
    EXPECT_EQ(v.Status, second.Status);
    EXPECT_EQ(v.Deleted, second.Deleted);
    EXPECT_EQ(v.Filename, second.Filename);
    EXPECT_EQ(v.DownloadPath, second.DownloadPath);
    EXPECT_EQ(v.HashAlgorithm, second.HashAlgorithm);
    EXPECT_EQ(v.Checksum, second.Checksum);
  }));
  for (const char* missing : {"/dl/b", "/DL/A"}) {
    EXPECT_FALSE(db->ViewPackageRecord(missing, txn, [&](const model::PackageView&) { ++calls; }))
        << missing;
  }
  EXPECT_EQ(calls, 1);
}

TEST_F(CatalogueTest, ListsWalkLocationsInByteOrder) {
  std::vector<std::string> locs = {"/dl/b", "/dl/a/b",      "/dl/a", "/dl/a0",
                                   "/dl/B", "/dl/\xc3\xa9", "/dl/z", "/dl/a/"};
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) locs.push_back("/dl/r" + std::to_string(rng() % 100000));
  std::shuffle(locs.begin(), locs.end(), rng);
  for (const auto& l : locs) ASSERT_FALSE(db->AddPackageRecord(Pkg(l), txn));
  std::sort(locs.begin(), locs.end());
  locs.erase(std::unique(locs.begin(), locs.end()), locs.end());
  EXPECT_EQ(Locations(*db->GetAllHostedPackages()), locs);
  // A location that is a prefix of another comes first, and bytes above 0x7f sort last.
  auto all = Locations(*db->GetAllHostedPackages());
  EXPECT_LT(std::find(all.begin(), all.end(), "/dl/a") - all.begin(),
            std::find(all.begin(), all.end(), "/dl/a/") - all.begin());
  EXPECT_EQ(all.back(), "/dl/\xc3\xa9");
}

TEST_F(CatalogueTest, EmptyTableAndUnbuiltStore) {
  EXPECT_TRUE(db->GetAllHostedPackages()->empty());
  EXPECT_TRUE(db->GetAllBlacklistedPackages()->empty());
  EXPECT_TRUE(db->GetAllOldPackages(-1, util::Now())->empty());
  EXPECT_TRUE(db->GetStaleDownloadingPackages(util::Now())->empty());
  ASSERT_FALSE(db->writeToLocalDB());
  EXPECT_EQ(local->Writes(), 0u);  // nothing to write

  // List queries need a built store; the writes build it themselves.
  cache::MemoryCatalogue fresh(log, cfg, [this] { return local; });
  EXPECT_FALSE(fresh.GetAllHostedPackages());
  EXPECT_FALSE(fresh.GetAllOldPackages(-1, util::Now()));
  ASSERT_FALSE(fresh.AddPackageRecord(Pkg("/dl/a"), txn));
  EXPECT_EQ(fresh.GetAllHostedPackages()->size(), 1u);
}

TEST_F(CatalogueTest, StatusFiltersCompareExactly) {
  PackageDetails hostedDeleted = Pkg("/dl/1", "Downloaded");
  hostedDeleted.Deleted = true;
  const util::Time ancient = At(2001, 1, 1, 0, 0, 0);
  PackageDetails lower = Pkg("/dl/2", "downloaded");
  PackageDetails black = Pkg("/dl/3", "Blacklisted");
  black.DownloadTimeStampUTC = ancient;
  PackageDetails stale = Pkg("/dl/4", "Downloading");
  stale.DownloadTimeStampUTC = ancient;
  PackageDetails oldDone = Pkg("/dl/5", "Downloaded");
  oldDone.DownloadTimeStampUTC = ancient;
  PackageDetails gone = Pkg("/dl/6", "DoesNotExists");
  for (const auto& p : {hostedDeleted, lower, black, stale, oldDone, gone})
    ASSERT_FALSE(db->AddPackageRecord(p, txn));
  EXPECT_EQ(Locations(*db->GetAllHostedPackages()), (std::vector<std::string>{"/dl/1", "/dl/5"}));
  EXPECT_EQ(Locations(*db->GetAllBlacklistedPackages()), (std::vector<std::string>{"/dl/3"}));
  EXPECT_EQ(Locations(*db->GetStaleDownloadingPackages(util::Now())),
            (std::vector<std::string>{"/dl/4"}));
}

TEST_F(CatalogueTest, AgeTestsCompareWholeSeconds) {
  const util::Time cut = At(2024, 3, 5, 14, 7, 9, 500000);
  PackageDetails sameSecondEarlier = Pkg("/dl/same", "Downloading");
  sameSecondEarlier.DownloadTimeStampUTC = At(2024, 3, 5, 14, 7, 9, 0);
  sameSecondEarlier.LastAccessedTimeStampUTC = At(2024, 3, 5, 14, 7, 9, 0);
  PackageDetails secondBefore = Pkg("/dl/before", "Downloading");
  secondBefore.DownloadTimeStampUTC = At(2024, 3, 5, 14, 7, 8, 999999);
  secondBefore.LastAccessedTimeStampUTC = At(2024, 3, 5, 14, 7, 8, 999999);
  for (const auto& p : {sameSecondEarlier, secondBefore})
    ASSERT_FALSE(db->AddPackageRecord(p, txn));
  EXPECT_EQ(Locations(*db->GetStaleDownloadingPackages(cut)),
            (std::vector<std::string>{"/dl/before"}));
  EXPECT_EQ(Locations(*db->GetAllOldPackages(-1, cut)), (std::vector<std::string>{"/dl/before"}));
}

TEST_F(CatalogueTest, OldPackagesOrderAndLimit) {
  const util::Time base = At(2024, 1, 1, 0, 0, 0);
  // Location order differs from access order; one record is deleted; ties keep location order.
  struct R {
    const char* loc;
    int ageSec;
    int us;
    bool deleted;
  };
  const R rs[] = {{"/dl/a", 10, 0, false}, {"/dl/b", 30, 0, false}, {"/dl/c", 20, 7, false},
                  {"/dl/d", 40, 0, true},  {"/dl/e", 20, 3, false}, {"/dl/f", 30, 0, false}};
  for (const auto& r : rs) {
    PackageDetails p = Pkg(r.loc, "DoesNotExists");
    p.LastAccessedTimeStampUTC =
        base - std::chrono::seconds(r.ageSec) + std::chrono::microseconds(r.us);
    p.Deleted = r.deleted;
    ASSERT_FALSE(db->AddPackageRecord(p, txn));
  }
  const std::vector<std::string> all = {"/dl/b", "/dl/f", "/dl/e", "/dl/c", "/dl/a"};
  struct Case {
    std::int64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {-1, all},  {0, {}},  {1, {"/dl/b"}}, {3, {"/dl/b", "/dl/f", "/dl/e"}},
      {100, all}, {-2, {}}, {-100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto got = db->GetAllOldPackages(c.limit, base);
    ASSERT_TRUE(got);
    EXPECT_EQ(Locations(*got), c.want);
  }
}

TEST_F(CatalogueTest, ConcurrentReadModifyWriteLosesNothing) {
  ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/counted"), txn));
  constexpr int kThreads = 8, kPer = 250;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) {
        auto r = db->UpdatePackageRecordFunc(
            "/dl/counted",
            [](PackageDetails& p) {
              ++p.ServeCount;
              return errors::Error();
            },
            txn);
        ASSERT_TRUE(r);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(db->GetPackageRecord("/dl/counted", txn)->ServeCount, kThreads * kPer);
}

TEST_F(CatalogueTest, ReadModifyWriteFailures) {
  ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/a"), txn));
  auto missing = db->UpdatePackageRecordFunc(
      "/dl/none", [](PackageDetails&) { return errors::Error(); }, txn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Package not found in db, file location : /dl/none");
  EXPECT_TRUE(missing.error().Is(model::ErrPackageNotFound()));

  const errors::Error refuse = errors::Error::New("not this one");
  auto refused = db->UpdatePackageRecordFunc(
      "/dl/a",
      [&](PackageDetails& p) {
        p.ServeCount = 5;
        return refuse;
      },
      txn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refuse);
  EXPECT_EQ(db->GetPackageRecord("/dl/a", txn)->ServeCount, 0);

  auto broken = db->UpdatePackageRecordFunc(
      "/dl/a",
      [](PackageDetails& p) {
        p.Checksum.clear();
        return errors::Error();
      },
      txn);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("Failed to update package: "));
  EXPECT_TRUE(broken.error().Text().ends_with("Error missing value for index 'Checksum'"));
  EXPECT_EQ(db->GetPackageRecord("/dl/a", txn)->Checksum, "sum-/dl/a");

  auto ok = db->UpdatePackageRecordFunc(
      "/dl/a",
      [](PackageDetails& p) {
        p.Status = "Blacklisted";
        p.Deleted = true;
        return errors::Error();
      },
      txn);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, "Blacklisted");
  EXPECT_EQ(*db->GetPackageRecord("/dl/a", txn), *ok);
}

TEST_F(CatalogueTest, ReadersDoNotWaitForAWriterAndSeeNoHalfDoneWrite) {
  ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/a"), txn));
  std::promise<void> writerInside, readerDone;
  auto readerDoneF = readerDone.get_future().share();
  auto writer = std::async(std::launch::async, [&] {
    return db->UpdatePackageRecordFunc(
        "/dl/a",
        [&](PackageDetails& p) {
          p.ServeCount = 42;
          writerInside.set_value();
          // Holds the writer lock until the reader has finished (or gives up after a long while).
          readerDoneF.wait_for(60s);
          return errors::Error();
        },
        txn);
  });
  writerInside.get_future().wait();
  auto reader = std::async(std::launch::async, [&] {
    auto one = db->GetPackageRecord("/dl/a", txn);
    auto all = db->GetAllHostedPackages();
    return std::make_pair(one ? one->ServeCount : -1, all ? all->size() : 0);
  });
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready) << "a reader waited for the writer";
  auto [serveCount, size] = reader.get();
  EXPECT_EQ(serveCount, 0);
  EXPECT_EQ(size, 1u);
  readerDone.set_value();
  ASSERT_TRUE(writer.get());
  EXPECT_EQ(db->GetPackageRecord("/dl/a", txn)->ServeCount, 42);
}

TEST_F(CatalogueTest, SnapshotsStayConsistentUnderConcurrentWrites) {
  // Writers insert keys in increasing order; every snapshot must hold a gap-free prefix of them,
  // each record whole.
  constexpr int kRecords = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  auto key = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/dl/%06d", i);
    return std::string(buf);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto all = db->GetAllHostedPackages();
        if (!all) {
          ++bad;
          continue;
        }
        for (std::size_t i = 0; i < all->size(); ++i) {
          const auto& p = (*all)[i];
          if (p.FileLocation != key(static_cast<int>(i)) || p.Checksum != "sum-" + p.FileLocation ||
              p.ServeCount != 7)
            ++bad;
        }
        ++reads;
      }
    });
  }
  for (int i = 0; i < kRecords; ++i) {
    PackageDetails p = Pkg(key(i));
    p.ServeCount = 7;
    ASSERT_FALSE(db->AddPackageRecord(p, txn));
    // Every so often the writer lets a read finish, so reads overlap the writes on any scheduler.
    if (i % 200 == 199) {
      for (const int seen = reads.load(); reads.load() == seen;) std::this_thread::yield();
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(reads.load(), kRecords / 200);
  EXPECT_EQ(db->GetAllHostedPackages()->size(), static_cast<std::size_t>(kRecords));
}

TEST(CatalogueStore, SnapshotIsUnchangedByLaterWrites) {
  auto table = cache::Table::New(cache::PackageDetailsSchema());
  ASSERT_TRUE(table);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE((*table)->Insert(Pkg("/dl/" + std::to_string(i))));
  cache::Snapshot before = (*table)->Read();
  for (int i = 0; i < 100; i += 2) ASSERT_FALSE((*table)->Delete("/dl/" + std::to_string(i)));
  ASSERT_FALSE((*table)->Insert(Pkg("/dl/new")));
  EXPECT_EQ(before.Size(), 100u);
  EXPECT_NE(before.Get("/dl/0"), nullptr);
  EXPECT_EQ(before.Get("/dl/new"), nullptr);
  cache::Snapshot after = (*table)->Read();
  EXPECT_EQ(after.Size(), 51u);
  EXPECT_EQ(after.Get("/dl/0"), nullptr);
  EXPECT_EQ((*table)->Delete("/dl/0").Text(), "not found");
  EXPECT_TRUE((*table)->Delete("/dl/0").Is(cache::ErrNotFound()));
  // Iteration stops when asked to.
  int seen = 0;
  after.ForEach([&](const PackageDetails&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
}

// The snapshot holds exactly the model's locations, in order, with the model's serve counts.
void ExpectHolds(const cache::Snapshot& snap, const std::map<std::string, std::int64_t>& model) {
  ASSERT_EQ(snap.Size(), model.size());
  auto it = model.begin();
  snap.ForEach([&](const PackageDetails& p) {
    EXPECT_EQ(p.FileLocation, it->first);
    EXPECT_EQ(p.ServeCount, it->second);
    ++it;
    return true;
  });
}

TEST(CatalogueStore, RandomOperationsMatchAnOrderedMap) {
  auto table = cache::Table::New(cache::PackageDetailsSchema());
  ASSERT_TRUE(table);
  std::map<std::string, std::int64_t> model;
  std::mt19937 rng(11);
  for (int step = 0; step < 20000; ++step) {
    const std::string k = "/k" + std::to_string(rng() % 500);
    if (rng() % 3 == 0) {
      const bool had = model.erase(k) > 0;
      EXPECT_EQ(!(*table)->Delete(k), had);
    } else {
      PackageDetails p = Pkg(k);
      p.ServeCount = step;
      model[k] = step;
      ASSERT_FALSE((*table)->Insert(std::move(p)));
    }
  }
  ExpectHolds((*table)->Read(), model);
}

// A load in one write builds the same table as inserting the records one by one (the last of a
// key kept, empty or not before), and the table takes ordinary writes afterwards.
TEST(CatalogueStore, InsertAllMatchesInsertingInOrder) {
  for (const int before : {0, 40}) {
    auto table = cache::Table::New(cache::PackageDetailsSchema());
    ASSERT_TRUE(table);
    std::map<std::string, std::int64_t> model;
    std::mt19937 rng(before + 5);
    for (int i = 0; i < before; ++i) {
      const std::string k = "/k" + std::to_string(rng() % 300);
      PackageDetails p = Pkg(k);
      p.ServeCount = -i;
      model[k] = -i;
      ASSERT_FALSE((*table)->Insert(std::move(p)));
    }
    std::vector<cache::RecordRef> load;
    for (int i = 0; i < 1000; ++i) {
      const std::string k = "/k" + std::to_string(rng() % 300);
      PackageDetails p = Pkg(k);
      p.ServeCount = i;
      model[k] = i;
      load.push_back((*table)->Prepare(p).value());
    }
    EXPECT_FALSE((*table)->Prepare(Pkg("")));  // refused as Insert refuses it
    (*table)->InsertAll(std::move(load));
    for (int step = 0; step < 2000;
         ++step) {  // then ordinary writes, which rebalance the built tree
      const std::string k = "/k" + std::to_string(rng() % 400);
      if (rng() % 2 == 0) {
        EXPECT_EQ(!(*table)->Delete(k), model.erase(k) > 0);
      } else {
        PackageDetails p = Pkg(k);
        p.ServeCount = 5000 + step;
        model[k] = 5000 + step;
        ASSERT_FALSE((*table)->Insert(std::move(p)));
      }
    }
    SCOPED_TRACE(before);
    const auto snap = (*table)->Read();
    ExpectHolds(snap, model);
    for (const auto& [k, v] : model) EXPECT_EQ(snap.Get(k)->Decode().ServeCount, v) << k;
  }
}

// Records with unusual values read back field for field: after an insert, through a read-modify-
// write and in a snapshot walk.
TEST(CatalogueStore, RecordsReadBackExactlyAsWritten) {
  const std::string sum(64, 'a');
  auto base = [&](const std::string& loc) {
    PackageDetails p = Pkg(loc);
    p.Checksum = sum;
    return p;
  };
  struct Case {
    const char* name;
    PackageDetails rec;
  };
  std::vector<Case> cases;
  {
    PackageDetails p = base("C:\\ProgramData\\Gateway\\downloads\\SHA256\\" + sum + "\\setup.msi");
    p.RequestedURL = "https://example.test/setup.msi";
    p.Filename = "setup.msi";
    p.FileSizeInBytes = 123456789;
    p.DownloadTimeStampUTC = At(2024, 2, 29, 23, 59, 59, 999999);
    p.LastAccessedTimeStampUTC = At(2025, 1, 1, 0, 0, 0, 1);
    p.VerifiedFileTimeUTC = At(2024, 2, 29, 23, 59, 58, 123457);
    p.Headers = R"({"Accept":["*/*"]})";
    p.DownloadPath = "C:\\ProgramData\\Gateway\\downloads";
    cases.push_back({"ordinary", p});
  }
  {
    PackageDetails p = base("/dl/upper");
    p.Checksum = "ABCDEF0123";  // hex, but upper case: must not come back lowered
    cases.push_back({"upper-case hex checksum", p});
  }
  {
    PackageDetails p = base("/dl/odd");
    p.Checksum = "abc";
    cases.push_back({"odd-length hex checksum", p});
  }
  {
    PackageDetails p = base("/dl/nothex");
    p.Checksum = "sha256:not hex at all";
    cases.push_back({"checksum that is not hex", p});
  }
  {
    PackageDetails p = base("/dl/zero");
    p.Checksum = std::string(1, '0');
    p.Checksum += "0";
    cases.push_back({"checksum of zeros", p});
  }
  cases.push_back({"location without separators", base("plainkey")});
  cases.push_back({"location with one separator", base("/a")});
  cases.push_back({"location of one separator", base("/")});
  cases.push_back({"location ending in a separator", base("/dl/dir/")});
  cases.push_back({"location with mixed separators", base("\\\\server\\share/dir\\x/y")});
  {
    // The location does not follow download path / algorithm / checksum / name.
    PackageDetails p = base("/elsewhere/other/" + std::string(64, 'b') + "/name.bin");
    p.HashAlgorithm = "SHA1";
    p.DownloadPath = "/dl";
    p.Filename = "different.bin";
    cases.push_back({"location unrelated to the other fields", p});
  }
  {
    PackageDetails p = base("/dl/Ünïcødé/пакет/файл.msi");
    p.Filename = "файл.msi";
    p.ErrorMessage = "échec: ошибка \xF0\x9F\x98\x80";
    p.Headers = std::string("nul\0inside", 10);
    p.Status = "Téléchargé";
    p.ErrorCode = "E\xC3\xA9";
    p.DownloadPath = "/dl/Ünïcødé";
    cases.push_back({"non-ASCII and NUL bytes", p});
  }
  {
    PackageDetails p = base("/dl/numbers");
    p.FileSizeInBytes = std::numeric_limits<std::int64_t>::max();
    p.DownloadRetryCount = std::numeric_limits<std::int64_t>::min();
    p.ServeCount = -1;
    p.HTTPStatus = 599;
    p.Deleted = true;
    p.DownloadTimeStampUTC =
        util::Time(std::chrono::microseconds(std::numeric_limits<std::int64_t>::min()));
    p.LastAccessedTimeStampUTC =
        util::Time(std::chrono::microseconds(std::numeric_limits<std::int64_t>::max()));
    p.VerifiedFileTimeUTC =
        util::Time(std::chrono::microseconds(std::numeric_limits<std::int64_t>::min()));
    cases.push_back({"extreme numbers and times", p});
    p.VerifiedFileTimeUTC =
        util::Time(std::chrono::microseconds(std::numeric_limits<std::int64_t>::max()));
    p.FileLocation += "-max";
    cases.push_back({"extreme verified time", p});
  }
  {
    PackageDetails p;
    p.FileLocation = "x";
    p.Checksum = "c";
    p.DownloadPath = "d";
    cases.push_back({"only the required fields", p});
  }
  {
    PackageDetails p = base("/dl/" + std::string(5000, 'L') + "/" + std::string(3000, 'M'));
    p.Checksum = std::string(1000, 'f');
    p.RequestedURL = "https://example.test/" + std::string(100000, 'u');
    p.ErrorMessage = std::string(70000, 'e');
    p.Headers = std::string(200000, 'h');
    p.Filename = std::string(300, 'n');
    cases.push_back({"long values", p});
  }

  auto table = cache::Table::New(cache::PackageDetailsSchema());
  ASSERT_TRUE(table);
  std::map<std::string, PackageDetails> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageDetails copy = c.rec;
    ASSERT_FALSE((*table)->Insert(std::move(copy)));
    want[c.rec.FileLocation] = c.rec;
    auto got = (*table)->Read().Get(c.rec.FileLocation);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Decode(), c.rec);
    // The fields the request road reads in place (a long checksum kept as bytes spills out of the
    // caller's buffer).
    char buf[64];
    std::string spill;
    EXPECT_EQ(got->ChecksumText(buf, spill), c.rec.Checksum);
    EXPECT_EQ(got->Filename(), c.rec.Filename);
    EXPECT_EQ(got->DownloadPath(), c.rec.DownloadPath);
    EXPECT_EQ(got->HashAlgorithm(), c.rec.HashAlgorithm);
  }
  ASSERT_EQ(want.size(), cases.size()) << "two cases share a location";

  // Each record takes the next case's texts (empty ones included) in a read-modify-write.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const PackageDetails& next = cases[(i + 1) % cases.size()].rec;
    PackageDetails expect = cases[i].rec;
    expect.Headers = next.Headers;
    expect.ErrorMessage = next.ErrorMessage;
    expect.ErrorCode = next.ErrorCode;
    expect.Status = next.Status;
    expect.ServeCount = cases[i].rec.ServeCount + 1;
    auto res = (*table)->Modify(expect.FileLocation, [&](PackageDetails& p) {
      EXPECT_EQ(p, cases[i].rec);
      p.Headers = next.Headers;
      p.ErrorMessage = next.ErrorMessage;
      p.ErrorCode = next.ErrorCode;
      p.Status = next.Status;
      ++p.ServeCount;
      return errors::Error();
    });
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, expect);
    want[expect.FileLocation] = expect;
  }

  auto snap = (*table)->Read();
  ASSERT_EQ(snap.Size(), want.size());
  auto it = want.begin();
  snap.ForEach([&](const PackageDetails& p) {
    EXPECT_EQ(p, it->second) << it->first.substr(0, 100);
    ++it;
    return true;
  });
  EXPECT_EQ(it, want.end());
  for (const auto& [loc, rec] : want) {
    auto got = snap.Get(loc);
    ASSERT_NE(got, nullptr) << loc.substr(0, 100);
    EXPECT_EQ(got->Decode(), rec);
  }
  // Keys that are prefixes or extensions of stored keys, or split differently, are not found.
  for (std::string_view missing : {"", "/dl", "/dl/", "/dl/dir", "/dl/dir//", "plainke",
                                   "plainkeyy", "\\\\server\\share/dir\\x/"}) {
    EXPECT_EQ(snap.Get(missing), nullptr) << missing;
  }
}

// Texts that repeat across records are held once, and go when their last record goes (and not
// before the snapshots that still show it are released).
TEST(CatalogueStore, RepeatingTextsAreSharedAndFreedWithTheirLastRecord) {
  auto table = cache::Table::New(cache::PackageDetailsSchema());
  ASSERT_TRUE(table);
  auto rec = [](int i, const std::string& headers) {
    char sum[65];
    std::snprintf(sum, sizeof sum, "%064x", i);
    PackageDetails p;
    p.Checksum = sum;
    p.HashAlgorithm = "SHA256";
    p.FileLocation = std::string("/dl/SHA256/") + sum + "/f.msi";
    p.Filename = "f.msi";
    p.Status = "Downloaded";
    p.Headers = headers;
    p.DownloadPath = "/dl";
    return p;
  };
  const std::string shared = R"({"Accept":["*/*"]})";
  constexpr int kRecords = 1000;
  for (int i = 0; i < kRecords; ++i) ASSERT_FALSE((*table)->Insert(rec(i, shared)));
  // The status, algorithm, headers, download path and the location's directory "/dl/SHA256/".
  EXPECT_EQ((*table)->InternedTexts(), 5u);

  // Distinct headers are each held once.
  for (int i = 0; i < 10; ++i)
    ASSERT_FALSE((*table)->Insert(rec(kRecords + i, "token-" + std::to_string(i))));
  EXPECT_EQ((*table)->InternedTexts(), 15u);
  ASSERT_FALSE((*table)->Insert(rec(kRecords + 10, "token-3")));
  EXPECT_EQ((*table)->InternedTexts(), 15u);

  // A text replaced in its only record goes once no snapshot shows that record (so a filter on it
  // knows no record holds it).
  auto held = (*table)->Read();
  ASSERT_FALSE((*table)->Insert(rec(kRecords, "token-new")));
  EXPECT_EQ((*table)->InternedTexts(), 16u);
  EXPECT_EQ(held.Get(rec(kRecords, "").FileLocation)->Decode().Headers, "token-0");
  EXPECT_TRUE((*table)->MayHoldText("token-0"));
  held = cache::Snapshot();
  EXPECT_EQ((*table)->InternedTexts(), 15u);
  EXPECT_FALSE((*table)->MayHoldText("token-0"));
  EXPECT_TRUE((*table)->MayHoldText("token-new"));

  for (int i = 0; i <= kRecords + 10; ++i) ASSERT_FALSE((*table)->Delete(rec(i, "").FileLocation));
  EXPECT_EQ((*table)->Read().Size(), 0u);
  EXPECT_EQ((*table)->InternedTexts(), 0u);
}

// A sync longer than one decoding batch writes every record whole and in order.
TEST_F(CatalogueTest, SyncOfManyRecordsWritesEachOneWhole) {
  constexpr int kRecords = 1000;
  std::vector<PackageDetails> want;
  for (int i = 0; i < kRecords; ++i) {
    char loc[32];
    std::snprintf(loc, sizeof loc, "/dl/%05d/f", i);
    PackageDetails p = Pkg(loc, i % 3 ? "Downloaded" : "Blacklisted");
    p.ServeCount = i;
    p.ErrorMessage = std::string(static_cast<std::size_t>(i % 7), 'e');
    want.push_back(p);
    ASSERT_FALSE(db->AddPackageRecord(p, txn));
  }
  ASSERT_FALSE(db->writeToLocalDB());
  ASSERT_EQ(local->writes.size(), 1u);
  ASSERT_EQ(local->writes[0].size(), want.size());
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(local->writes[0][i], want[i]) << i;
}

TEST(CatalogueSchema, RulesAndValidation) {
  const auto& s = cache::PackageDetailsSchema();
  EXPECT_FALSE(s.Validate());
  EXPECT_EQ(s.Name, "package_details");
  std::vector<std::string> required;
  for (const auto& idx : s.Indexes) {
    if (!idx.AllowMissing) required.push_back(idx.Name);
  }
  EXPECT_EQ(required, (std::vector<std::string>{"id", "Checksum", "download_path"}));
  cache::TableSchema noId = s;
  noId.Indexes.erase(noId.Indexes.begin());
  EXPECT_TRUE(noId.Validate());
  EXPECT_FALSE(cache::Table::New(noId));
}

// ---- load and sync ----

// A sync writes the records changed since the last successful one, in location order, and
// removes the deleted ones; with nothing changed it does not call the database at all; what a
// failed or faulted sync did not write is written by the next one.
TEST_F(CatalogueTest, SyncWritesWhatChangedInLocationOrder) {
  PackageDetails black = Pkg("/dl/b", "Blacklisted");
  black.Deleted = true;
  ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/c"), txn));
  ASSERT_FALSE(db->AddPackageRecord(black, txn));
  ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/a", "DoesNotExists"), txn));
  ASSERT_FALSE(db->writeToLocalDB());
  ASSERT_EQ(local->writes.size(), 1u);
  EXPECT_EQ(Locations(local->writes[0]), (std::vector<std::string>{"/dl/a", "/dl/b", "/dl/c"}));
  EXPECT_TRUE(local->removals[0].empty());
  EXPECT_EQ(
      log->Find("DEBUG", "Number of packages written to the SQLITE DB is: 3, removed from it: 0")
          .size(),
      1u);

  ASSERT_FALSE(db->writeToLocalDB());
  EXPECT_EQ(local->Writes(), 1u);
  EXPECT_EQ(
      log->Find("DEBUG", "No package changed since the last sync: the SQLITE DB is left as it is")
          .size(),
      1u);

  // Added and removed between two syncs: only a removal (of a row that may never have existed).
  ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/d"), txn));
  ASSERT_FALSE(db->DeletePackageRecord(Pkg("/dl/d"), txn));
  ASSERT_TRUE(db->UpdatePackageRecordFunc(
      "/dl/c",
      [](PackageDetails& p) {
        p.ServeCount = 5;
        return errors::Error();
      },
      txn));
  local->writeErr = errors::Error::New("disk full");
  EXPECT_EQ(db->writeToLocalDB(), local->writeErr);
  ASSERT_FALSE(db->DeletePackageRecord(black, txn));
  // A fault in a pass is caught and logged; the pass counts as done, its changes are kept.
  local->throwOnWrite = true;
  EXPECT_FALSE(db->writeToLocalDB());
  auto faults = log->Find(
      "ERROR", "panic in writeToLocalDB, failed with error: disk on fire, stack trace is ");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].code, "FailedToWriteToSQLITE");

  local->throwOnWrite = false;
  local->writeErr = {};
  ASSERT_FALSE(db->writeToLocalDB());
  ASSERT_EQ(local->writes.size(), 3u);
  ASSERT_EQ(Locations(local->writes[2]), std::vector<std::string>{"/dl/c"});
  EXPECT_EQ(local->writes[2][0].ServeCount, 5);
  EXPECT_EQ(local->removals[2], (std::vector<std::string>{"/dl/b", "/dl/d"}));
  ASSERT_FALSE(db->writeToLocalDB());
  EXPECT_EQ(local->Writes(), 3u);
}

// The shutdown request ends the process right after the final sync, while the periodic loop may be
// writing: the final sync waits for that pass, so the newer record is written last, and no pass
// starts a write after it that the end of the process would cut short.
TEST_F(CatalogueTest, TheFinalSyncWritesAfterAPassInProgressAndNoPassWritesAfterIt) {
  ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/a", "Downloading"), txn));
  local->holdNextWrite = true;
  std::thread pass([&] { EXPECT_FALSE(db->writeToLocalDB()); });
  ASSERT_TRUE(local->WaitHolding());
  // The fetch ends while the pass writes the record as it was.
  ASSERT_FALSE(db->UpdatePackageRecord(Pkg("/dl/a", "Blacklisted"), txn));
  auto final = std::async(std::launch::async, [&] { return db->FinalSyncToLocalDB(); });
  // Given time to overtake the pass, it does not.
  EXPECT_EQ(final.wait_for(200ms), std::future_status::timeout);
  local->Release();
  pass.join();
  EXPECT_FALSE(final.get());
  ASSERT_EQ(local->Writes(), 2u);
  EXPECT_EQ(local->writes[0][0].Status, "Downloading");
  EXPECT_EQ(local->writes[1][0].Status, "Blacklisted");

  ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/b"), txn));
  EXPECT_FALSE(db->writeToLocalDB());
  EXPECT_FALSE(db->FinalSyncToLocalDB());
  EXPECT_EQ(local->Writes(), 2u);
  EXPECT_EQ(
      log->Find("DEBUG", "The catalogue has had its last sync: the SQLITE DB is left as it is")
          .size(),
      1u);
}

TEST_F(CatalogueTest, SyncLoopSleepsFirstAndStopsWithItsContext) {
  cfg->DBSyncTimeInSeconds = 600s;
  auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
  std::thread loop([&, ctx = ctx] { db->WriteToLocalDB(ctx); });
  cancel();
  loop.join();
  EXPECT_EQ(local->Writes(), 0u);  // the first sync comes one period after the start
}

// A reload stops the sync loop and starts another; the next sync stays due one period after the
// last one instead of a whole period after the reload, so reloads coming faster than the period do
// not keep the catalogue out of the database.
TEST_F(CatalogueTest, SyncLoopKeepsItsScheduleAcrossRestarts) {
  cfg->DBSyncTimeInSeconds = 2s;
  ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/a"), txn));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (local->Writes() == 0 && std::chrono::steady_clock::now() < deadline) {
    auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
    std::thread loop([&, ctx = ctx] { db->WriteToLocalDB(ctx); });
    std::this_thread::sleep_for(500ms);  // a reload every half period
    cancel();
    loop.join();
  }
  ASSERT_GE(local->Writes(), 1u);
  EXPECT_EQ(Locations(local->writes[0]), std::vector<std::string>{"/dl/a"});
}

TEST_F(CatalogueTest, SyncLoopWithoutAPositivePeriodUsesTheFloor) {
  EXPECT_EQ(cache::SyncPeriod(0s), cache::kMinSyncPeriod);
  EXPECT_EQ(cache::SyncPeriod(-30s), cache::kMinSyncPeriod);
  EXPECT_EQ(cache::SyncPeriod(600s), 600s);
  cfg->DBSyncTimeInSeconds = 0s;
  ASSERT_FALSE(db->AddPackageRecord(Pkg("/dl/a"), txn));
  local->writeErr = errors::Error::New("locked");
  auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
  std::thread loop([&, ctx = ctx] { db->WriteToLocalDB(ctx); });
  const bool twice = local->WaitWrites(2);  // a failed pass is followed by the next one
  cancel();
  loop.join();
  ASSERT_TRUE(twice) << [&] {
    std::string all;
    for (const auto& l : log->Lines()) all += l.level + " " + l.code + " " + l.message + "\n";
    return all;
  }();
  EXPECT_GE(
      log->Find("DEBUG", "================= MEMORY TO SQLITE SYNC INITIALIZED =================")
          .size(),
      2u);
  EXPECT_GE(
      log->Find("INFO", "================= MEMORY TO SQLITE SYNC DONE =================").size(),
      2u);
  auto failed =
      log->Find("ERROR", "Failed to save in-memory packaages to local-db with error locked");
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(failed[0].code, "writeToLocalDBFailed");
}

TEST_F(CatalogueTest, LoadFailureLoadsNothing) {
  local->readErr = errors::Error::New("no such table");
  auto err = db->ReadFromLocalDB();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Failed to locd packaages from local-db with error no such table");
  EXPECT_EQ(log->Find("DEBUG", "================= LOAD LOCAL DB INIT =================").size(),
            1u);
}

TEST(CatalogueLoad, BadRowIsLoggedAndTheOthersLoad) {
  namespace fs = std::filesystem;
  testsupport::TempDir tmp;
  const fs::path& dir = tmp.Path();
  auto log = std::make_shared<testsupport::CaptureLog>();
  auto cfg = std::make_shared<config::Config>();
  auto local =
      std::make_shared<localdb::SqliteDatabase>(log, cfg, (dir / "gateway_db.db").string());
  ASSERT_FALSE(local->Init());
  PackageDetails noLocation = Pkg("");
  noLocation.Checksum = "abc";
  ASSERT_FALSE(local->AddAllPackageRecords({Pkg("/dl/a"), noLocation, Pkg("/dl/b")}, {}));

  cache::MemoryCatalogue db(log, cfg, [&] { return local; });
  PackageDetails newer = Pkg("/dl/a");
  newer.ServeCount = 9;
  ASSERT_FALSE(db.AddPackageRecord(newer, {}));
  ASSERT_FALSE(db.AddPackageRecord(Pkg("/dl/only-in-memory"), {}));
  ASSERT_FALSE(db.ReadFromLocalDB());
  auto failed =
      log->Find("ERROR", "Failed to save in-memory packaages with error Failed to save package: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].code, "FailedTOAddRecord");
  EXPECT_NE(failed[0].message.find("Error object missing primary index"), std::string::npos);
  EXPECT_EQ(log->Find("DEBUG", "Number of packages found in SQLITE DB is: 3").size(), 1u);
  EXPECT_EQ(log->Find("DEBUG", "================= LOAD LOCAL DB DONE =================").size(),
            1u);
  // Database rows replace in-memory records; records only in memory stay.
  EXPECT_EQ(Locations(*db.GetAllHostedPackages()),
            (std::vector<std::string>{"/dl/a", "/dl/b", "/dl/only-in-memory"}));
  EXPECT_EQ(db.GetPackageRecord("/dl/a", {})->ServeCount, 0);
  // The refused row is removed by the next sync, as a sync of the whole catalogue would, instead
  // of being refused again at every start.
  ASSERT_FALSE(db.writeToLocalDB());
  EXPECT_EQ(Locations(*local->GetAllPackageRecords({})),
            (std::vector<std::string>{"/dl/a", "/dl/b", "/dl/only-in-memory"}));
  fs::remove_all(dir);
}

// A row in the form from before download folders were recorded, written into a file whose rows the
// start-up check already found current (by an older gateway run on it meanwhile), is loaded in the
// current form and written so by the next sync.
TEST(CatalogueLoad, ARowInTheOldFormIsBroughtToTheCurrentForm) {
  testsupport::TempDir tmp;
  auto log = std::make_shared<testsupport::CaptureLog>();
  auto cfg = std::make_shared<config::Config>();
  cfg->DownloadPath = "/srv/dl";
  const std::string path = tmp.File("gateway_db.db");
  auto local = std::make_shared<localdb::SqliteDatabase>(log, cfg, path);
  ASSERT_FALSE(local->Init());
  ASSERT_FALSE(local->AddAllPackageRecords({Pkg("/dl/a")}, {}));
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw,
                     "INSERT INTO package_details (checksum, status, file_location, download_path) "
                     "VALUES ('bb', 'Downloaded', 'SHA256/bb/b.msi', NULL)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
  }
  ASSERT_FALSE(local->Init());
  cache::MemoryCatalogue db(log, cfg, [&] { return local; });
  ASSERT_FALSE(db.ReadFromLocalDB());
  const std::string moved = platform::JoinPath("/srv/dl", "SHA256/bb/b.msi");
  EXPECT_EQ(Locations(*db.GetPackageRecordsUnder("")), (std::vector<std::string>{"/dl/a", moved}));
  EXPECT_EQ(db.GetPackageRecord(moved, {})->DownloadPath, "/srv/dl");
  EXPECT_TRUE(log->Find("ERROR", "Failed to save in-memory packaages").empty());
  ASSERT_FALSE(db.writeToLocalDB());
  auto rows = *local->GetAllPackageRecords({});
  EXPECT_EQ(Locations(rows), (std::vector<std::string>{"/dl/a", moved}));
}

// The database after any series of changes, syncs that fail, and restarts holds exactly what the
// catalogue holds, as a sync of the whole catalogue would leave it. A sync fails for real here:
// another connection holds the database's write lock, as another program reading the file might.
TEST(CatalogueSync, TheDatabaseFollowsTheCatalogueThroughChangesFailuresAndRestarts) {
  testsupport::TempDir tmp;
  const std::string path = tmp.File("gateway_db.db");
  auto log = std::make_shared<testsupport::CaptureLog>();
  auto cfg = std::make_shared<config::Config>();
  // The lock below is held for the whole sync: no busy timeout to wait through each time.
  auto local = std::make_shared<localdb::SqliteDatabase>(
      log, cfg, path, sqlite::Config{.BusyTimeout = std::chrono::milliseconds(0)});
  ASSERT_FALSE(local->Init());
  auto catalogue = std::make_unique<cache::MemoryCatalogue>(log, cfg, [&] { return local; });
  ASSERT_FALSE(catalogue->Init());

  auto inMemory = [&] {
    return *catalogue->GetPackageRecordsUnder("");
  };  // every record, in location order
  auto stored =
      [&] {  // the rows in location order (the file keeps them in the order they were written)
        auto rows = *local->GetAllPackageRecords({});
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return a.FileLocation < b.FileLocation; });
        return rows;
      };
  // The records compared field by field, so a difference names the record.
  auto expectSame = [](const std::vector<PackageDetails>& want,
                       const std::vector<PackageDetails>& got, int step) {
    ASSERT_EQ(Locations(got), Locations(want)) << "step " << step;
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(got[i], want[i]) << "step " << step << " " << want[i].FileLocation;
  };

  std::mt19937 rng(20261219);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto location = [&] { return "/dl/" + std::to_string(pick(60)) + "/f.msi"; };
  int failed = 0, restarts = 0;
  for (int step = 0; step < 400; ++step) {
    const int what = pick(20);
    if (what < 6) {
      PackageDetails p = Pkg(location(), pick(3) ? "Downloaded" : "Blacklisted");
      p.ServeCount = pick(1000);
      p.Headers = pick(2) ? R"({"Authorization":["Bearer x"]})" : "";
      p.LastAccessedTimeStampUTC = At(2026, 1, 1, 0, 0, 0) + std::chrono::seconds(pick(100000));
      ASSERT_FALSE(catalogue->AddPackageRecord(p, {}));
    } else if (what < 10) {
      (void)catalogue->UpdatePackageRecordFunc(
          location(),
          [&](PackageDetails& p) {
            ++p.ServeCount;
            p.ErrorMessage = pick(2) ? "" : "cut at " + std::to_string(step);
            return errors::Error();
          },
          {});
    } else if (what < 13) {
      (void)catalogue->DeletePackageRecord(Pkg(location()), {});
    } else if (what < 16) {
      ASSERT_FALSE(catalogue->writeToLocalDB());
      expectSame(inMemory(), stored(), step);
    } else if (what < 18) {
      // The write lock is held elsewhere: the sync fails and the file keeps its previous rows.
      const auto before = stored();
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
      const bool syncFailed = static_cast<bool>(catalogue->writeToLocalDB());
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other);
      expectSame(before, stored(), step);
      failed += syncFailed ? 1 : 0;
    } else {
      // A restart: the last changes are written at exit, and the next run loads the file.
      ASSERT_FALSE(catalogue->writeToLocalDB());
      const auto was = inMemory();
      ASSERT_FALSE(local->Init());
      catalogue = std::make_unique<cache::MemoryCatalogue>(log, cfg, [&] { return local; });
      ASSERT_FALSE(catalogue->ReadFromLocalDB());
      expectSame(was, inMemory(), step);
      ++restarts;
    }
    if (HasFatalFailure()) return;
  }
  ASSERT_FALSE(catalogue->writeToLocalDB());
  expectSame(inMemory(), stored(), -1);
  // The series took every road: syncs that failed and restarts.
  EXPECT_GT(failed, 0);
  EXPECT_GT(restarts, 0);
}

// A database file replaced while the gateway runs (gone, or set aside as damaged) holds none of the
// records written before: the next sync gives it the whole catalogue, later syncs the changes
// again.
TEST(CatalogueSync, ANewDatabaseFileIsGivenTheWholeCatalogueAtTheNextSync) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "file damaged" : "file removed");
    testsupport::TempDir tmp;
    const std::string path = tmp.File("gateway_db.db");
    auto log = std::make_shared<testsupport::CaptureLog>();
    auto cfg = std::make_shared<config::Config>();
    auto local = std::make_shared<localdb::SqliteDatabase>(log, cfg, path);
    ASSERT_FALSE(local->Init());
    cache::MemoryCatalogue catalogue(log, cfg, [&] { return local; });
    ASSERT_FALSE(catalogue.ReadFromLocalDB());
    for (int i = 0; i < 50; ++i)
      ASSERT_FALSE(catalogue.AddPackageRecord(Pkg("/dl/" + std::to_string(i) + "/f.msi"), {}));
    ASSERT_FALSE(catalogue.writeToLocalDB());
    ASSERT_EQ(local->GetAllPackageRecords({})->size(), 50u);

    if (damaged) {
      // Found when a change is written: the file is set aside and the new one gets everything.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
      ASSERT_FALSE(catalogue.AddPackageRecord(Pkg("/dl/changed/f.msi"), {}));
    } else {
      // Found by the sync even with nothing changed in the catalogue.
      std::filesystem::remove(path);
    }
    ASSERT_FALSE(catalogue.writeToLocalDB());
    ASSERT_TRUE(std::filesystem::exists(path));
    auto storedLocations = Locations(*local->GetAllPackageRecords({}));
    std::sort(storedLocations.begin(), storedLocations.end());
    EXPECT_EQ(storedLocations, Locations(*catalogue.GetPackageRecordsUnder("")));
    // The damaged file lies beside it for the admin.
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.Path())) {
      aside += e.path().filename().string().starts_with("gateway_db.db.corrupt-");
    }
    EXPECT_EQ(aside, damaged ? 1 : 0);
    EXPECT_EQ(local->FileGeneration(), 1u);

    // Then the changes alone again, on top of the whole.
    ASSERT_FALSE(catalogue.AddPackageRecord(Pkg("/dl/new/f.msi"), {}));
    ASSERT_FALSE(catalogue.writeToLocalDB());
    EXPECT_EQ(local->GetAllPackageRecords({})->size(), damaged ? 52u : 51u);
    const auto lines = log->Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.code == "LocalDBReplaced"; }),
              1)
        << log->Text();
  }
}

}  // namespace
