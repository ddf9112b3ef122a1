/*
 * Checks the statistics request from collecting the figures to clearing what was reported. Handle
 * reads packages and the folder size from catalogue and purger, client rows from the database, and
 * builds a JSON reply under a new transaction id. PostRouteHook then clears the client rows, and
 * must run only after the reply is written: if Handle fails there is no reply, and the rows have
 * to stay for the next request. The last test runs this cycle against concurrent writers to show
 * that no byte is lost or counted twice.
 */
#include "control/statistics.h"

#include <nlohmann/json.hpp>

#include "src/control/fixture.h"
#include "plugin/protocol/http/message.h"
#include "server/clientstats.h"

#include <atomic>
#include <thread>

namespace {

using controltest::Components;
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
  // Empty lists and a zero size are left out of the object rather than written as empty values.
  // That leaves two characters, the 2 bytes named in the log record below.
  EXPECT_EQ(*resp->Body, "{}");
  EXPECT_EQ(resp->Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(resp->Headers.GetKeyValue("Corvane-Plugin-Persist-Data"), "true");
  EXPECT_FALSE(resp->Headers.Has("Corvane-Plugin-Broker-Path"));  // brokerStatisticsPath is empty
  // The request carries no id, so the handler makes one. The header and TransactionID must agree,
  // as the log records are matched against it.
  const std::string id = resp->Headers.GetKeyValue("X-Request-Id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(resp->TransactionID, id);

  // The two records of the reply carry the new transaction; the others the gateway's.
  auto found = c.log->Find("INFO", "Package found in DB and reported to DC: a reply of 2 bytes");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].txn, id);
  auto counts = c.log->Find("INFO", "Package hosted : 0 : Package Blacklisted : 0 : Download folder size in MB : 0");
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
  // The id is new on each run, so the expected text is put together with the one from the reply.
  EXPECT_EQ(protocol::http::ResponseBytes(*resp),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
            "Corvane-Plugin-Broker-Path: /broker/stats\r\nCorvane-Plugin-Persist-Data: true\r\n"
            "X-Request-Id: " + resp->TransactionID + "\r\n\r\n{}");
}

TEST(Statistics, ReportsPackagesSizeAndClientStatsOnceEach) {
  Components c;
  // The extra 100 bytes show the rounding: 2097252 bytes count as 2 whole megabytes, so the report
  // says 2097152 and the log record says 2.
  c.AddPackage("hosted.bin", gateway::kStatusDownloaded, 2 * kMiB + 100);
  c.AddPackage("refused.bin", gateway::kStatusBlacklisted);
  // A package still being downloaded belongs to neither list, so the counts below stay at one
  // hosted and one refused.
  c.AddPackage("fetching.bin", gateway::kStatusDownloading);
  c.AddClient("ep-1", 10);
  c.AddClient("ep-2", 20);

  // Kept in a variable so that Handle and PostRouteHook run on the same object, as they do for one
  // request.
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
  EXPECT_EQ(c.log->Find("INFO", "Package hosted : 1 : Package Blacklisted : 1 : Download folder size in MB : 2").size(),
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
  // With no rows left the key is missing altogether, not present with an empty list. The packages
  // come from the catalogue, which clearing does not touch, so they are reported again.
  EXPECT_FALSE(body2.contains("clientStats"));
  EXPECT_EQ(body2.at("hostedPackages").size(), 1u);
}

// Each case breaks a different collection step and expects the error code of that step. The stored
// client row must survive, because without a reply nobody has received its figures.
TEST(Statistics, FailedCollectionStepGivesNoReplyAndKeepsClientStats) {
  struct Case {
    const char* name;
    const char* code;
    const char* message;
  } cases[] = {
      {"catalogue not built", "FailedToGetAllHostedPAckages", "fialed to get all hosted packages with error: "},
      {"directory size unreadable", "FailedToGetDownloadFolderSize", "fialed to get download folder size with error: "},
      {"database unreadable", "FailedToGetClientStats", "failed to get client stats with error: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The flag is false for the first case alone, which leaves its catalogue uninitialised and
    // makes the package lookup fail.
    Components c(std::string(tc.name) != "catalogue not built");
    c.AddClient("ep-kept", 5);
    if (std::string(tc.name) == "directory size unreadable") {
      c.env.dirSize = [](const std::string&) {
        return std::pair<std::int64_t, errors::Error>{0, errors::Error::New("disk gone")};
      };
    }
    auto db = c.db;
    if (std::string(tc.name) == "database unreadable") {
      // A second database that is never initialised and whose folder does not exist. Only the
      // handler gets it; c.db stays usable, so the kept row can be written before and counted
      // after the request.
      db = std::make_shared<localdb::SqliteDatabase>(c.log, c.cfg, c.tmp.File("missing/dir/db.db"));
    }
    auto resp = control::Statistics(c.log, c.catalogue, c.cfg, c.purger, db).Handle(protocol::Request{});
    EXPECT_FALSE(resp.has_value());
    bool logged = false;
    for (const auto& l : c.log->Lines()) {
      if (l.level == "ERROR" && l.code == tc.code && l.message.starts_with(tc.message) && l.message.ends_with(" ")) {
        logged = true;
      }
    }
    EXPECT_TRUE(logged);
    // The record of a successful report must not appear when any step has failed.
    EXPECT_TRUE(c.log->Find("INFO", "Package found in DB").empty());
    auto rows = c.db->GetAllClientStatistics();
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 1u);
  }
}

// The outcome of clearing is sorted in three ways. Success and having no row to clear both return
// no error and log at DEBUG with different messages; any other failure is returned to the caller
// and logged at ERROR with its own code.
TEST(Statistics, ClearingAfterTheReply) {
  struct Case {
    errors::Error failure;
    bool fails;
    const char* level;
    const char* message;
  } cases[] = {
      {errors::Error(), false, "DEBUG", "successfully truncated client stats table"},
      // No row to clear is told by its kind, whatever text wraps it.
      {errors::Error::Wrap("Failed to delete client stats, Error: record not found", sqlite::ErrRecordNotFound()), false,
       "DEBUG", "no client stats found to delete"},
      {errors::Error::New("database is locked"), true, "ERROR",
       "failed to truncate client stats with error: database is locked "},
      // The text alone does not make the kind.
      {errors::Error::New("record not found"), true, "ERROR",
       "failed to truncate client stats with error: record not found "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.failure.Text());
    Components c;
    // Only the client rows come from the failing database. Packages and folder size still come
    // from the real components, so Handle succeeds and the failure shows up in the hook.
    control::Statistics h(c.log, c.catalogue, c.cfg, c.purger, std::make_shared<controltest::ClearingDb>(tc.failure));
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
  // The writer is bound to the database before the threads start, so their first additions already
  // have somewhere to go.
  ASSERT_TRUE(writer->Bind(server::NewGatewayDbSink(c.db)));
  constexpr int kServers = 4;
  std::atomic<bool> serving{true};
  std::atomic<std::int64_t> served{0};
  std::vector<std::thread> servers;
  for (int t = 0; t < kServers; ++t) {
    servers.emplace_back([&, t] {
      for (std::int64_t n = 1; serving.load(); ++n) {
        // The amount varies between 1000 and 1006: n = 1 gives 1001 and n = 7 gives 1000. A total
        // that is off therefore cannot be put down to a fixed size per addition.
        const std::int64_t bytes = 1000 + (n % 7);
        // Four threads share two endpoints through t % 2, so two of them add to the same endpoint
        // at the same time.
        writer->Add({"ep-" + std::to_string(t % 2), bytes, util::Now(), true, false});
        served += bytes;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::int64_t reported = 0;
  auto report = [&] {
    // Unlike Handler above, this passes the writer as well, so a report can take in additions that
    // have not reached the database yet.
    auto h = std::make_shared<control::Statistics>(c.log, c.catalogue, c.cfg, c.purger, c.db, writer);
    auto resp = h->Handle(protocol::Request{});
    // A failed ASSERT leaves only this lambda, so the loop still goes on with the next report.
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    const Json body = Json::parse(*resp->Body);
    if (body.contains("clientStats")) {
      for (const auto& row : body["clientStats"]) {
        // The statistics field is JSON text inside the JSON body, so it is parsed a second time to
        // reach the byte count.
        reported += Json::parse(row.at("statistics").get<std::string>()).at("totalBytesServed").get<std::int64_t>();
      }
    }
    EXPECT_FALSE(h->PostRouteHook(protocol::Request{}, *resp));
  };
  // Forty rounds with a pause of 20 ms keep reports and additions overlapping for at least 800 ms,
  // which gives commits many chances to fall between a read and its clearing.
  for (int i = 0; i < 40; ++i) {
    report();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stop, join, then report: the order matters. Before the join a thread could still add bytes
  // after the final report had read its figures, and served would then exceed reported.
  serving = false;
  for (auto& t : servers) t.join();
  report();  // what was served after the last report in the loop
  // Guards the comparison below, which would also hold if nothing had been served and both totals
  // were 0.
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(reported, served.load());
  // The last report was also followed by its clearing, and no thread is adding any more, so no row
  // may be left over.
  auto rows = c.db->GetAllClientStatistics();
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

}  // namespace
