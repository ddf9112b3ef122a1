/*
 * Exercises the writer that merges endpoint statistics in memory and hands them to a sink in
 * batches. The tests build deltas with Bytes and Seen, pass them to Add, and call Flush or Close
 * to bring them to the database before reading the rows back. Nothing can be written until a sink
 * is bound. Where a batch has to be caught while it runs, GateSink stands in front of the real
 * sink; where the database has to refuse whole batches, its folder is left missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fixture.h"
#include "localdb/sqlite_database.h"
#include "server/clientstats.h"

namespace {

using namespace servertest;

// Adds n bytes and moves the endpoint's last request to t. The default time is taken anew at each
// call, so two calls without t may carry different times.
server::ClientStatisticsDelta Bytes(std::string id, std::int64_t n, util::Time t = util::Now()) {
  server::ClientStatisticsDelta d;
  d.EndpointId = std::move(id);
  d.BytesServed = n;
  d.LastRequestedTimeStampUTC = t;
  d.CountsBytes = true;
  return d;
}
// Sets no byte count, so a row created from this delta alone is expected to hold 0 bytes and the
// given time.
server::ClientStatisticsDelta Seen(std::string id, util::Time t = util::Now()) {
  server::ClientStatisticsDelta d;
  d.EndpointId = std::move(id);
  d.LastRequestedTimeStampUTC = t;
  d.CountsRequest = true;
  return d;
}

// Counts batches and holds the first one until released, to queue updates behind a running write.
class GateSink : public server::ClientStatisticsSink {
 public:
  explicit GateSink(std::shared_ptr<server::ClientStatisticsSink> inner)
      : inner_(std::move(inner)) {}
  std::vector<std::pair<std::string, errors::Error>> ApplyClientStatisticsBatch(
      const std::vector<server::ClientStatisticsDelta>& d) override {
    {
      // The mutex is held for this block only: the inner write runs without it, so a test can take
      // m while the database is busy. The count rises under the lock before the notify, so a test
      // waiting for batches == 1 cannot miss it.
      std::unique_lock lock(m);
      ++batches;
      sizes.push_back(d.size());
      entered.notify_all();
      // Waiting gives the mutex up, which is what lets the test thread lock it and set released.
      open.wait(lock, [&] { return released; });
    }
    return inner_->ApplyClientStatisticsBatch(d);
  }
  std::mutex m;
  std::condition_variable entered, open;
  // True lets batches straight through. A test that wants the gate shut sets it to false before
  // Bind, while no writer can reach the sink yet.
  bool released = true;
  int batches = 0;
  std::vector<std::size_t> sizes;

 private:
  std::shared_ptr<server::ClientStatisticsSink> inner_;
};

TEST(ClientStatsWriter, ConcurrentUpdatesOfOneEndpointAllCountAndFlushSeesThem) {
  auto log = std::make_shared<FakeLog>();
  TempDir dir;
  auto db = std::make_shared<StatsDb>(dir.Path() / "stats.db");
  server::ClientStatsWriter w(log);
  w.Bind(server::NewGatewayDbSink(db));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // Odd t goes to ep-a and even t to ep-b, so each endpoint gets 4 threads of 250 updates of 3
    // bytes: 3000 bytes.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) w.Add(Bytes(t % 2 ? "ep-a" : "ep-b", 3));
    });
  }
  // All threads are joined first, so every Add has returned before Flush starts and must be in the
  // totals.
  for (auto& t : ts) t.join();
  w.Flush();
  EXPECT_EQ(db->Stats("ep-a").TotalBytesServed, 4 * 250 * 3);
  EXPECT_EQ(db->Stats("ep-b").TotalBytesServed, 4 * 250 * 3);
  // 8 threads make 2000 Add calls; one batch per call would reach that number.
  EXPECT_LT(db->batches.load(), 2000) << "updates were merged into batches";
  EXPECT_TRUE(log->Find("ERROR", "").empty());
}

TEST(ClientStatsWriter, FlushWaitsForUpdatesQueuedBehindARunningBatch) {
  auto log = std::make_shared<FakeLog>();
  TempDir dir;
  auto db = std::make_shared<StatsDb>(dir.Path() / "stats.db");
  auto gate = std::make_shared<GateSink>(server::NewGatewayDbSink(db));
  gate->released = false;
  server::ClientStatsWriter w(log, std::chrono::milliseconds(1));
  w.Bind(gate);
  w.Add(Bytes("ep", 10));
  {
    std::unique_lock lock(gate->m);
    // The first batch must be inside the sink before the next Add; otherwise the 5 bytes could be
    // merged into it and nothing would be queued behind it.
    gate->entered.wait(lock, [&] { return gate->batches == 1; });
  }
  w.Add(Bytes("ep", 5));  // arrives while the first batch is being written
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    w.Flush();
    flushed = true;
  });
  {
    std::lock_guard lock(gate->m);
    // The first batch is still held at the gate, so a Flush that has returned here would not have
    // waited for it.
    EXPECT_FALSE(flushed.load());
    gate->released = true;
  }
  gate->open.notify_all();
  flusher.join();
  // 10 from the held batch and 5 from the one behind it; a Flush that waited for the running batch
  // only could leave 10.
  EXPECT_EQ(db->Stats("ep").TotalBytesServed, 15);
}

TEST(ClientStatsWriter, OneBatchCountsOnTopOfRowsWrittenByOthers) {
  auto log = std::make_shared<FakeLog>();
  TempDir dir;
  auto db = std::make_shared<StatsDb>(dir.Path() / "stats.db");
  const auto before = util::Now() - std::chrono::hours(1);
  gateway::ClientDetails other{"known", ""};
  // The row exists with 7 bytes and a time an hour back, so adding 5 has to give 12 and a newer
  // time; a batch that replaced the row would leave 5.
  ASSERT_FALSE(other.SetStatistics({7, before}));
  ASSERT_FALSE(db->AddClientStatistics(other));
  auto failed = server::NewGatewayDbSink(db)->ApplyClientStatisticsBatch(
      {Bytes("known", 5), Seen("new-1"), Bytes("new-2", 3)});
  // The returned list pairs endpoints with their errors, so empty means that each of the three was
  // applied.
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(db->batches.load(), 1) << "one transaction for the whole batch";
  EXPECT_EQ(db->Stats("known").TotalBytesServed, 12);
  EXPECT_GT(db->Stats("known").LastRequestedTimeStampUTC, before);
  EXPECT_EQ(db->Stats("new-1").TotalBytesServed, 0);
  EXPECT_EQ(db->Stats("new-2").TotalBytesServed, 3);
}

// A batch the database refuses as a whole stays in memory and is written with a later one, once
// the database takes it; the failure is logged once for the spell, not per endpoint or try.
TEST(ClientStatsWriter, ABatchTheDatabaseRefusesIsKeptAndWrittenWithALaterOne) {
  auto log = std::make_shared<FakeLog>();
  TempDir dir;
  // The database file cannot be created until its folder is there.
  const auto folder = dir.Path() / "missing" / "dir";
  auto db = std::make_shared<localdb::SqliteDatabase>(nullptr, std::make_shared<config::Config>(),
                                                      (folder / "stats.db").string());
  server::ClientStatsWriter w(log, std::chrono::milliseconds(1));
  w.Bind(server::NewGatewayDbSink(db));
  const auto seen = util::Now();
  w.Add(Bytes("ep-a", 4));
  w.Add(Seen("ep-b", seen));
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(w.KeptEndpoints(), 2u);
  // Joins the 4 bytes already kept for ep-a: still two endpoints in memory, now with 10 bytes to
  // write.
  w.Add(Bytes("ep-a", 6));
  EXPECT_FALSE(w.Flush());
  // The line carries the figures of the first failed try, 4 bytes. The second try fails with 10
  // bytes held and adds no line.
  auto kept = log->Find("ERROR",
                        "statistics of 2 endpoints (4 bytes served, 0 clearings of delivered "
                        "reports) kept in memory until the database takes them: ");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].code, "ErrClientStats");
  EXPECT_NE(kept[0].message.find("nothing applied"), std::string::npos) << kept[0].message;
  EXPECT_EQ(log->Lines().size(), 1u);

  std::filesystem::create_directories(folder);
  ASSERT_FALSE(db->Init());
  EXPECT_TRUE(w.Flush());
  EXPECT_EQ(w.KeptEndpoints(), 0u);
  auto a = db->GetClientStatistics("ep-a");
  auto b = db->GetClientStatistics("ep-b");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->GetStatistics().first.TotalBytesServed, 10);
  EXPECT_EQ(b->GetStatistics().first.TotalBytesServed, 0);
  // The time is the one given to Add, not the time of the write that finally succeeded.
  EXPECT_EQ(b->GetStatistics().first.LastRequestedTimeStampUTC, seen);
  EXPECT_EQ(
      log->Find("INFO", "endpoint statistics kept in memory are written again, after ").size(), 1u);
  EXPECT_EQ(w.DroppedUpdates(), 0u);
}

// What is kept when the stop comes and the database still refuses it is logged as lost, with its
// size.
TEST(ClientStatsWriter, WhatTheStopCannotWriteIsLoggedAsLost) {
  auto log = std::make_shared<FakeLog>();
  TempDir dir;
  auto db = std::make_shared<localdb::SqliteDatabase>(
      nullptr, std::make_shared<config::Config>(), (dir.Path() / "missing" / "stats.db").string());
  server::ClientStatsWriter w(log, std::chrono::milliseconds(1));
  w.Bind(server::NewGatewayDbSink(db));
  w.Add(Bytes("ep-a", 4));
  EXPECT_FALSE(w.Flush());
  // The failed Flush left the 4 bytes in memory and the folder is still missing, so Close cannot
  // write them either.
  w.Close();
  EXPECT_EQ(log->Find("ERROR",
                      "statistics of 1 endpoints (4 bytes served, 0 clearings of delivered "
                      "reports) could not be written before the stop and are lost")
                .size(),
            1u);
}

TEST(ClientStatsWriter, TwoDownloadRequestsGiveOneRowWithTheLaterTime) {
  auto log = std::make_shared<FakeLog>();
  TempDir dir;
  auto db = std::make_shared<StatsDb>(dir.Path() / "stats.db");
  server::ClientStatsWriter w(log);
  w.Bind(server::NewGatewayDbSink(db));
  const auto t1 = util::Now();
  // Fixed times three seconds apart make the expected winner independent of how fast the two Add
  // calls run.
  const auto t2 = t1 + std::chrono::seconds(3);
  w.Add(Seen("ep", t1));
  w.Add(Seen("ep", t2));
  w.Flush();
  const auto s = db->Stats("ep");
  EXPECT_EQ(s.TotalBytesServed, 0);
  EXPECT_EQ(s.LastRequestedTimeStampUTC, t2);
}

TEST(ClientStatsWriter, UnreadableRowIsLoggedAndLeftAsItIs) {
  auto log = std::make_shared<FakeLog>();
  TempDir dir;
  auto db = std::make_shared<StatsDb>(dir.Path() / "stats.db");
  db->Put("broken", "not json");
  server::ClientStatsWriter w(log);
  w.Bind(server::NewGatewayDbSink(db));
  // Both kinds of update go to the unreadable row, as each has its own error line; the update of
  // "fine" shows that one bad row does not stop the others.
  w.Add(Bytes("broken", 4));
  w.Add(Seen("broken"));
  w.Add(Bytes("fine", 4));
  w.Flush();
  EXPECT_EQ(db->Stats("fine").TotalBytesServed, 4);
  auto bytes =
      log->Find("ERROR", "Failed to update clients TotalBytesServed, endpointID: broken, error: ");
  auto seen =
      log->Find("ERROR", "Failed to update clients lastRequestedTime, endpointID: broken, error: ");
  ASSERT_EQ(bytes.size(), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(bytes[0].code, "ErrClientStats");
  EXPECT_EQ(bytes[0].txn, "GATEWAY-PLUGIN");
  // The text must survive: starting the row afresh with 4 bytes would destroy whatever it held.
  EXPECT_EQ(db->Raw("broken"), "not json");
  EXPECT_EQ(log->Find("ERROR", "endpointID: fine").size(), 0u);
}

TEST(ClientStatsWriter, CloseDrainsAndLaterUpdatesStillCount) {
  auto log = std::make_shared<FakeLog>();
  TempDir dir;
  auto db = std::make_shared<StatsDb>(dir.Path() / "stats.db");
  server::ClientStatsWriter w(log, std::chrono::hours(1));  // only Close makes it write
  w.Bind(server::NewGatewayDbSink(db));
  w.Add(Bytes("ep", 1));
  w.Add(Bytes("ep", 2));
  w.Close();
  EXPECT_EQ(db->Stats("ep").TotalBytesServed, 3);
  w.Add(Bytes("ep", 4));
  // Read without a Flush: after Close an Add has reached the database by the time it returns, 3 +
  // 4 = 7.
  EXPECT_EQ(db->Stats("ep").TotalBytesServed, 7);
  w.Flush();  // returns at once after Close
}

TEST(ClientStatsWriter, UpdatesWaitForTheDatabaseToBeBound) {
  auto log = std::make_shared<FakeLog>();
  TempDir dir;
  auto db = std::make_shared<StatsDb>(dir.Path() / "stats.db");
  server::ClientStatsWriter w(log, std::chrono::milliseconds(1));
  w.Add(Bytes("ep", 9));
  w.Flush();  // nothing bound: nothing can be written, no wait
  EXPECT_FALSE(db->Has("ep"));
  EXPECT_TRUE(w.Bind(server::NewGatewayDbSink(db)));
  // Only the first Bind takes effect; a later one is refused and returns false.
  EXPECT_FALSE(w.Bind(server::NewGatewayDbSink(db)));
  w.Flush();
  EXPECT_EQ(db->Stats("ep").TotalBytesServed, 9);
}

}  // namespace
