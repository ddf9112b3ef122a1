#include "control/statistics.h"

#include <nlohmann/json.hpp>

#include "src/control/fixture.h"
#include "plugin/protocol/http/message.h"
#include "server/clientstats.h"
#include "support/db_holder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <atomic>
#include <fstream>
#include <thread>

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace {

using controltest::Components;
namespace fs = std::filesystem;
using Json = nlohmann::json;
constexpr std::int64_t kMiB = 1048576;

// Builds a new handler on each call, as for a separate request. It passes no statistics writer, so
// these tests see just the client rows already in the database.
std::shared_ptr<control::Statistics> Handler(Components& c) {
  return std::make_shared<control::Statistics>(c.log, c.catalogue, c.cfg, c.purger, c.db);
}

TEST(Statistics, FreshGatewayAnswersAnEmptyObjectWithPersistFlagAndNewTransaction) {
  Components c;
  auto resp = Handler(c)->Handle(protocol::Request{});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(*resp->Body, "{}");
  EXPECT_EQ(resp->Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(resp->Headers.GetKeyValue("Corvane-Plugin-Persist-Data"), "true");
  EXPECT_FALSE(resp->Headers.Has("Corvane-Plugin-Broker-Path"));  // brokerStatisticsPath is empty
  const std::string id = resp->Headers.GetKeyValue("X-Request-Id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(resp->TransactionID, id);

  // The two records of the reply carry the new transaction; the others the gateway's.
  auto found = c.log->Find("INFO", "Package found in DB and reported to DC: a reply of 2 bytes");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].txn, id);
  auto counts = c.log->Find(
      "INFO", "Package hosted : 0 : Package Blacklisted : 0 : Download folder size in MB : 0");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].txn, id);
  auto received = c.log->Find("INFO", "Received statistics call, waiting for statistics");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].txn, "GATEWAY-PLUGIN");

  // Another request gets another transaction.
  auto again = Handler(c)->Handle(protocol::Request{});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->TransactionID, id);
}

TEST(Statistics, ReplyBytesCarryTheBrokerPathWhenConfigured) {
  Components c;
  c.cfg->BrokerPath.BrokerStatisticsPath = "/broker/stats";
  auto resp = Handler(c)->Handle(protocol::Request{});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(protocol::http::ResponseBytes(*resp),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
            "Corvane-Plugin-Broker-Path: /broker/stats\r\nCorvane-Plugin-Persist-Data: true\r\n"
            "X-Request-Id: " +
                resp->TransactionID + "\r\n\r\n{}");
}

TEST(Statistics, ReportsPackagesSizeAndClientStatsOnceEach) {
  Components c;
  c.AddPackage("hosted.bin", gateway::kStatusDownloaded, 2 * kMiB + 100);
  c.AddPackage("refused.bin", gateway::kStatusBlacklisted);
  c.AddPackage("fetching.bin", gateway::kStatusDownloading);
  c.AddClient("ep-1", 10);
  c.AddClient("ep-2", 20);

  auto first = Handler(c);
  auto resp = first->Handle(protocol::Request{});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  const Json body = Json::parse(*resp->Body);
  EXPECT_EQ(body.at("downloadFolderSizeInBytes"), 2 * kMiB);  // whole megabytes
  ASSERT_EQ(body.at("hostedPackages").size(), 1u);
  EXPECT_EQ(body["hostedPackages"][0].at("checksum"), "sum-hosted.bin");
  ASSERT_EQ(body.at("blacklistedPackages").size(), 1u);
  EXPECT_EQ(body["blacklistedPackages"][0].at("checksum"), "sum-refused.bin");
  ASSERT_EQ(body.at("clientStats").size(), 2u);
  EXPECT_EQ(
      c.log
          ->Find("INFO",
                 "Package hosted : 1 : Package Blacklisted : 1 : Download folder size in MB : 2")
          .size(),
      1u);

  // Written reply: the rows are cleared.
  EXPECT_FALSE(first->PostRouteHook(protocol::Request{}, *resp));
  EXPECT_EQ(c.log->Find("DEBUG", "successfully truncated client stats table").size(), 1u);
  auto rows = c.db->GetAllClientStatistics();
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());

  // The next request carries no client statistics but still the packages.
  auto second = Handler(c)->Handle(protocol::Request{});
  ASSERT_TRUE(second.has_value());
  const Json body2 = Json::parse(*second->Body);
  EXPECT_FALSE(body2.contains("clientStats"));
  EXPECT_EQ(body2.at("hostedPackages").size(), 1u);
}

// The error reports a handler sends to the agent, by their text.
struct Reports {
  std::vector<std::string> texts;
  server::ErrorReporter Reporter() {
    return [this](const std::string& text, const std::string&) {
      texts.push_back(text);
      return server::ReportOutcome{errors::Error(), "{Status:200}"};
    };
  }
};

// A part that cannot be read is left out of the reply, logged with its code and reported to the
// agent once the reply is out; the rest of the reply is there, and endpoint statistics that were
// not read are not cleared.
TEST(Statistics, AnswersWithWhatCouldBeReadAndReportsTheRest) {
  enum Fault { kCatalogueNotBuilt, kFolderRemoved, kDatabaseDeleted, kDatabaseGarbage };
  struct Case {
    const char* name;
    Fault fault;
    std::vector<std::string> codes;  // of the error lines, in order
    std::vector<std::string> keys;   // the reply's keys
    // The handler's own reports, in order: the database reports a file it made anew itself.
    std::vector<std::string> reported = codes;
  } cases[] = {
      {"catalogue not built",
       kCatalogueNotBuilt,
       {"FailedToGetAllHostedPAckages", "FailedToGetAllBlacklistedPckages"},
       {"clientStats", "downloadFolderSizeInBytes"}},
      {"download folder removed",
       kFolderRemoved,
       {"FailedToGetDownloadFolderSize"},
       {"clientStats", "hostedPackages"}},
      // The file is made anew, empty: the statistics it held went with it, and the reply is whole.
      {"database deleted",
       kDatabaseDeleted,
       {"LocalDBReplaced"},
       {"downloadFolderSizeInBytes", "hostedPackages"},
       {}},
      // Found damaged, the file is set aside and made anew as well; where the read fails before
      // the damage is told (a page the connection still holds), the part is reported instead.
      {"database overwritten with garbage",
       kDatabaseGarbage,
       {"FailedToGetClientStats"},
       {"downloadFolderSizeInBytes", "hostedPackages"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Components c(tc.fault != kCatalogueNotBuilt);
    if (tc.fault != kCatalogueNotBuilt)
      c.AddPackage("hosted.bin", gateway::kStatusDownloaded, 2 * kMiB);
    c.AddClient("ep-1", 5);
    {
      std::ofstream loose(c.tmp.File("download/loose.bin"));
      loose << std::string(kMiB, 'x');
    }
    const std::string dbFile = c.tmp.File("gateway_db.db");
    if (tc.fault == kFolderRemoved) fs::remove_all(c.dl);
    if (tc.fault == kDatabaseDeleted) fs::remove(dbFile);
    if (tc.fault == kDatabaseGarbage)
      std::ofstream(dbFile, std::ios::trunc) << std::string(8192, '\x5a');

    Reports reports;
    control::Statistics h(c.log, c.catalogue, c.cfg, c.purger, c.db, nullptr, reports.Reporter());
    auto resp = h.Handle(protocol::Request{});
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Headers.GetKeyValue("Corvane-Plugin-Persist-Data"), "true");
    const Json body = Json::parse(*resp->Body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, tc.keys);
    if (body.contains("hostedPackages")) EXPECT_EQ(body["hostedPackages"].size(), 1u);
    if (body.contains("downloadFolderSizeInBytes"))
      EXPECT_GE(body["downloadFolderSizeInBytes"].get<std::int64_t>(), kMiB);
    if (body.contains("clientStats")) EXPECT_EQ(body["clientStats"].size(), 1u);

    std::vector<std::string> logged;
    for (const auto& l : c.log->Lines()) {
      if (l.level == "ERROR") logged.push_back(l.code);
    }
    std::vector<std::string> reported = tc.reported;
    if (tc.fault == kDatabaseGarbage && logged == std::vector<std::string>{"LocalDBReplaced"}) {
      reported.clear();
    } else {
      EXPECT_EQ(logged, tc.codes);
    }
    EXPECT_TRUE(reports.texts.empty()) << "reported only once the reply is out";

    EXPECT_FALSE(h.PostRouteHook(protocol::Request{}, *resp));
    ASSERT_EQ(reports.texts.size(), reported.size());
    for (std::size_t i = 0; i < reported.size(); ++i) {
      EXPECT_TRUE(reports.texts[i].starts_with(reported[i] + " : ")) << reports.texts[i];
    }
    EXPECT_EQ(
        c.log->Find("INFO", "sent error to agentCore: <nil>, got response: {Status:200}").size(),
        reported.size());
    if (tc.fault == kFolderRemoved) {
      // What the reply carried was cleared as usual.
      auto rows = c.db->GetAllClientStatistics();
      ASSERT_TRUE(rows.has_value());
      EXPECT_TRUE(rows->empty());
    }
  }
}

// The same with nothing wrong: nothing is reported.
TEST(Statistics, NothingIsReportedWhenEveryPartIsRead) {
  Components c;
  c.AddClient("ep-1", 5);
  Reports reports;
  control::Statistics h(c.log, c.catalogue, c.cfg, c.purger, c.db, nullptr, reports.Reporter());
  auto resp = h.Handle(protocol::Request{});
  ASSERT_TRUE(resp.has_value());
  EXPECT_FALSE(h.PostRouteHook(protocol::Request{}, *resp));
  EXPECT_TRUE(reports.texts.empty());
  EXPECT_TRUE(c.log->Find("ERROR", "").empty());
}

TEST(Statistics, ClearingAfterTheReply) {
  struct Case {
    errors::Error failure;
    bool fails;
    const char* level;
    const char* message;
  } cases[] = {
      {errors::Error(), false, "DEBUG", "successfully truncated client stats table"},
      // No row to clear is told by its kind, whatever text wraps it.
      {errors::Error::Wrap("Failed to delete client stats, Error: record not found",
                           sqlite::ErrRecordNotFound()),
       false, "DEBUG", "no client stats found to delete"},
      {errors::Error::New("database is locked"), true, "ERROR",
       "failed to truncate client stats with error: database is locked "},
      // The text alone does not make the kind.
      {errors::Error::New("record not found"), true, "ERROR",
       "failed to truncate client stats with error: record not found "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.failure.Text());
    Components c;
    control::Statistics h(c.log, c.catalogue, c.cfg, c.purger,
                          std::make_shared<controltest::ClearingDb>(tc.failure));
    auto resp = h.Handle(protocol::Request{});
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    auto err = h.PostRouteHook(protocol::Request{}, *resp);
    EXPECT_EQ(static_cast<bool>(err), tc.fails);
    auto lines = c.log->Find(tc.level, tc.message);
    ASSERT_EQ(lines.size(), 1u);
    if (tc.fails) {
      EXPECT_EQ(lines[0].code, "FailedToDeleteClientStats");
    }
  }
}

// Files served from several threads while the agent asks for statistics again and again: the
// statistics writer commits between a report's read and its clearing, and what it committed
// there is reported by the next report, not wiped.
TEST(Statistics, EveryServedByteIsReportedExactlyOnce) {
  Components c;
  auto writer = std::make_shared<server::ClientStatsWriter>(c.log);
  ASSERT_TRUE(writer->Bind(server::NewGatewayDbSink(c.db)));
  constexpr int kServers = 4;
  std::atomic<bool> serving{true};
  std::atomic<std::int64_t> served{0};
  std::vector<std::thread> servers;
  for (int t = 0; t < kServers; ++t) {
    servers.emplace_back([&, t] {
      for (std::int64_t n = 1; serving.load(); ++n) {
        const std::int64_t bytes = 1000 + (n % 7);
        server::AddBytesServed(*writer, "ep-" + std::to_string(t % 2), bytes);
        served += bytes;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::int64_t reported = 0;
  auto report = [&] {
    auto h =
        std::make_shared<control::Statistics>(c.log, c.catalogue, c.cfg, c.purger, c.db, writer);
    auto resp = h->Handle(protocol::Request{});
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    const Json body = Json::parse(*resp->Body);
    if (body.contains("clientStats")) {
      for (const auto& row : body["clientStats"]) {
        reported += Json::parse(row.at("statistics").get<std::string>())
                        .at("totalBytesServed")
                        .get<std::int64_t>();
      }
    }
    EXPECT_FALSE(h->PostRouteHook(protocol::Request{}, *resp));
  };
  for (int i = 0; i < 40; ++i) {
    report();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  serving = false;
  for (auto& t : servers) t.join();
  report();  // what was served after the last report in the loop
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(reported, served.load());
  auto rows = c.db->GetAllClientStatistics();
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

// One statistics request through the request loop's two steps; returns the bytes the reply
// carried per endpoint, and the clearing's outcome.
struct Reported {
  std::map<std::string, std::int64_t> bytes;
  std::int64_t total = 0;
  errors::Error cleared;
};

Reported Report(Components& c, const std::shared_ptr<model::GatewayDb>& db,
                const std::shared_ptr<server::ClientStatsWriter>& writer, Reports& reports) {
  Reported out;
  control::Statistics h(c.log, c.catalogue, c.cfg, c.purger, db, writer, reports.Reporter());
  auto resp = h.Handle(protocol::Request{});
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  if (!resp) return out;
  const Json body = Json::parse(*resp->Body);
  if (body.contains("clientStats")) {
    for (const auto& row : body["clientStats"]) {
      const auto n = Json::parse(row.at("statistics").get<std::string>())
                         .at("totalBytesServed")
                         .get<std::int64_t>();
      out.bytes[row.at("endpointID").get<std::string>()] += n;
      out.total += n;
    }
  }
  out.cleared = h.PostRouteHook(protocol::Request{}, *resp);
  return out;
}

// Bytes served while the database cannot be written (`hold` makes it so, `release` ends it), with
// a report whose clearing fails on the way: every byte reaches the agent once, after the fault.
// `readable`: whether the rows can still be read during the fault.
void ServeThroughAFault(Components& c, const std::shared_ptr<model::GatewayDb>& db,
                        const std::function<void()>& hold, const std::function<void()>& release,
                        bool readable) {
  Reports reports;
  auto writer = std::make_shared<server::ClientStatsWriter>(c.log, std::chrono::milliseconds(1));
  ASSERT_TRUE(writer->Bind(server::NewGatewayDbSink(db)));
  server::AddBytesServed(*writer, "ep-1", 100);
  ASSERT_TRUE(writer->Flush());

  // The reply carries the 100 bytes; its clearing fails.
  control::Statistics first(c.log, c.catalogue, c.cfg, c.purger, db, writer, reports.Reporter());
  auto resp = first.Handle(protocol::Request{});
  ASSERT_TRUE(resp.has_value());
  ASSERT_NE(resp->Body->find(R"(\"totalBytesServed\":100)"), std::string::npos) << *resp->Body;
  hold();
  EXPECT_TRUE(first.PostRouteHook(protocol::Request{}, *resp));
  EXPECT_EQ(c.log->Find("ERROR", "failed to truncate client stats with error: ").size(), 1u);

  // Served during the fault: kept in memory.
  server::AddBytesServed(*writer, "ep-1", 50);
  server::AddBytesServed(*writer, "ep-2", 7);
  EXPECT_FALSE(writer->Flush());
  EXPECT_GE(writer->KeptEndpoints(), 2u);
  EXPECT_FALSE(writer->Flush());  // tried again
  EXPECT_EQ(c.log->Find("ERROR", "kept in memory until the database takes them").size(), 1u)
      << "once per spell";

  // A report during the fault never carries the delivered 100 again, readable or not.
  auto during = Report(c, db, writer, reports);
  EXPECT_EQ(during.total, 0);
  EXPECT_FALSE(during.cleared);
  EXPECT_EQ(c.log->Find("ERROR", "failed to get client stats with error: ").size(),
            readable ? 0u : 1u);

  release();
  auto after = Report(c, db, writer, reports);
  EXPECT_EQ(after.bytes, (std::map<std::string, std::int64_t>{{"ep-1", 50}, {"ep-2", 7}}));
  EXPECT_FALSE(after.cleared);
  EXPECT_EQ(c.log->Find("INFO", "endpoint statistics kept in memory are written again").size(), 1u);
  auto last = Report(c, db, writer, reports);
  EXPECT_EQ(last.total, 0);
  EXPECT_EQ(writer->KeptEndpoints(), 0u);
  EXPECT_EQ(writer->DroppedUpdates(), 0u);
  auto rows = db->GetAllClientStatistics();
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST(Statistics, BytesServedWhileAnotherProgramHoldsTheDatabaseAreReportedOnceAfterwards) {
  struct Case {
    const char* name;
    bool child;
    testsupport::DbHold hold;
  } cases[] = {
      {"exclusive lock, this process", false, testsupport::DbHold::kExclusive},
      {"open read transaction, this process", false, testsupport::DbHold::kReadOpen},
      {"exclusive lock, another process", true, testsupport::DbHold::kExclusive},
      {"open read transaction, another process", true, testsupport::DbHold::kReadOpen},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
#ifdef _WIN32
    if (tc.child) continue;  // the other process is the POSIX sqlite3 shell
#else
    if (tc.child && !testsupport::ChildDbHolder::Available()) {
      std::cout << "skipped \"" << tc.name << "\": no sqlite3 shell installed\n";
      continue;
    }
#endif
    Components c;
    const std::string file = c.tmp.File("gateway_db.db");
    // A short wait on the lock: each step meets the lock and gives up, as it would after the
    // process's own timeout, without waiting it out step by step.
    auto db = std::make_shared<localdb::SqliteDatabase>(
        c.log, c.cfg, file, sqlite::Config{.BusyTimeout = std::chrono::milliseconds(50)});
    ASSERT_FALSE(db->Init());
    std::unique_ptr<testsupport::DbHolder> holder;
    ServeThroughAFault(
        c, db,
        [&] {
#ifndef _WIN32
          if (tc.child) holder = std::make_unique<testsupport::ChildDbHolder>(file, tc.hold);
#endif
          if (!holder) holder = std::make_unique<testsupport::InProcessDbHolder>(file, tc.hold);
          ASSERT_TRUE(holder->Held());
        },
        [&] { holder->Release(); }, tc.hold == testsupport::DbHold::kReadOpen);
  }
}

TEST(Statistics, BytesServedWhileTheDatabaseVolumeIsFullAreReportedOnceAfterwards) {
#ifndef __linux__
  GTEST_SKIP() << "needs a tmpfs volume";
#else
  Components c;
  const std::string vol = c.tmp.File("vol");
  fs::create_directories(vol);
  if (::mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small volume here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{vol};
  auto db = std::make_shared<localdb::SqliteDatabase>(c.log, c.cfg, vol + "/gateway_db.db");
  ASSERT_FALSE(db->Init());
  const std::string filler = vol + "/filler";
  ServeThroughAFault(
      c, db,
      [&] {
        // Every block of the volume taken: the journal of the next write has no room.
        std::FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        while (std::fwrite("f", 1, 1, f) == 1) {
        }
        std::fclose(f);
      },
      [&] { fs::remove(filler); }, true);
#endif
}

// What waits for a database that takes nothing is bounded; past the bound the updates of further
// endpoints are dropped, counted and logged, while kept endpoints still gain theirs.
TEST(Statistics, WhatWaitsForTheDatabaseIsBounded) {
  Components c;
  auto db =
      std::make_shared<localdb::SqliteDatabase>(c.log, c.cfg, c.tmp.File("missing/dir/db.db"));
  server::ClientStatsWriter writer(c.log, std::chrono::milliseconds(1));
  ASSERT_TRUE(writer.Bind(server::NewGatewayDbSink(db)));
  constexpr std::size_t kMax = server::ClientStatsWriter::kMaxKeptEndpoints;
  for (std::size_t i = 0; i < kMax; ++i)
    server::AddBytesServed(writer, "ep-" + std::to_string(i), 1);
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(writer.KeptEndpoints(), kMax);
  for (int i = 0; i < 10; ++i) server::AddBytesServed(writer, "late-" + std::to_string(i), 3);
  server::AddBytesServed(writer, "ep-0", 5);
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(writer.KeptEndpoints(), kMax);
  EXPECT_EQ(writer.DroppedUpdates(), 10u);
  EXPECT_EQ(writer.DroppedBytes(), 30);
  auto dropped = c.log->Find(
      "ERROR", "dropped the statistics updates of 10 endpoints (30 bytes served) past the 65536");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].code, "ErrClientStats");

  // The database comes: what was kept is written, ep-0 with its later bytes.
  fs::create_directories(c.tmp.File("missing/dir"));
  ASSERT_FALSE(db->Init());
  EXPECT_TRUE(writer.Flush());
  EXPECT_EQ(writer.KeptEndpoints(), 0u);
  auto rows = db->GetAllClientStatistics();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), kMax);
  auto ep0 = db->GetClientStatistics("ep-0");
  ASSERT_TRUE(ep0.has_value());
  EXPECT_EQ(ep0->GetStatistics().first.TotalBytesServed, 6);
}

}  // namespace
