/*
 * Calls the control-request handlers directly and checks their replies, mostly as the full bytes
 * ResponseBytes gives. The shutdown test swaps in its own exit function and a cancellable context,
 * so that ending the process only adds an entry to a vector. The purging tests build a Components
 * with a database, catalogue and purger over a temporary folder, then check the reply, the files
 * on disk and the captured log.
 */
#include <gtest/gtest.h>

#include "src/control/fixture.h"
#include "control/purging.h"
#include "control/response.h"
#include "control/shutdown.h"
#include "plugin/protocol/http/message.h"

namespace {

using controltest::Components;

// Empty broker and persist values leave their header out, while X-Request-Id is written even when
// blank. The second row, "/b" with "t-1", gains a broker line but no Persist-Data line.
TEST(CreateResponseBody, OptionalHeadersOnlyWhenGiven) {
  struct Case {
    const char* broker;
    const char* persist;
    const char* txn;
    const char* bytes;
  } cases[] = {
      {"", "", "",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: "
       "\r\n\r\nBODY"},
      {"/b", "", "t-1",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: "
       "text/json\r\nCorvane-Plugin-Broker-Path: /b\r\n"
       "X-Request-Id: t-1\r\n\r\nBODY"},
      {"", "false", "",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: "
       "text/json\r\nCorvane-Plugin-Persist-Data: false\r\n"
       "X-Request-Id: \r\n\r\nBODY"},
  };
  for (const auto& tc : cases) {
    auto resp = control::CreateResponseBody("BODY", tc.broker, tc.persist, tc.txn);
    EXPECT_EQ(resp.TransactionID, tc.txn);
    EXPECT_EQ(protocol::http::ResponseBytes(resp), tc.bytes);
  }
}

TEST(Shutdown, CancelsTheMainContextAnswersStopNowThenExitsWithZero) {
  auto log = std::make_shared<testsupport::CaptureLog>();
  auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
  // Nothing is added to either wait group, so a graceful shutdown has no outstanding work to wait
  // for.
  control::Shutdown h(std::make_shared<config::Config>(), log, cancel,
                      std::make_shared<util::WaitGroup>(), std::make_shared<util::WaitGroup>());
  std::vector<int> exits;
  // Must be set before the hook runs, since a real exit would end the test binary.
  h.exit = [&](int code) { exits.push_back(code); };

  auto resp = h.Handle(protocol::Request{});
  ASSERT_TRUE(resp.has_value());
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(exits.empty());  // nothing ends before the reply is written
  EXPECT_EQ(protocol::http::ResponseBytes(*resp),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: "
            "\r\n\r\nSTOP NOW");
  EXPECT_EQ(log->Find("INFO", "Received shutdown call, waiting for graceful shutdown").size(), 1u);

  // A false error means success. Comparing with a one-element vector checks both the code and that
  // exit ran exactly once.
  EXPECT_FALSE(h.PostRouteHook(protocol::Request{}, *resp));
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST(Purging, RemovesOldPackagesAndAnswersDone) {
  Components c;
  // 41 days is one past the fixture's 40-day limit. Two files of 1000 bytes stay far below its
  // size limit, so age alone decides.
  auto old = c.AddPackage("old.bin", gateway::kStatusDownloaded, 1000, std::chrono::hours(24 * 41));
  auto recent = c.AddPackage("recent.bin", gateway::kStatusDownloaded, 1000, std::chrono::hours(1));
  auto resp = control::Purging(c.log, c.db, c.purger, c.cfg).Handle(protocol::Request{});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(protocol::http::ResponseBytes(*resp),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: "
            "\r\n\r\nDONE");
  EXPECT_FALSE(controltest::fs::exists(old.FileLocation));
  EXPECT_TRUE(controltest::fs::exists(recent.FileLocation));
  // The record outlives its file: it is still found by location, now marked Deleted.
  auto rec = c.catalogue->GetPackageRecord(old.FileLocation, gateway::Transaction{});
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->Deleted);
  EXPECT_EQ(c.log->Find("INFO", "Received purging call, waiting for purging").size(), 1u);
  EXPECT_EQ(c.log->Find("INFO", "purging finised successfully!!").size(), 1u);
}

TEST(Purging, FailuresAreLoggedAndTheReplyIsStillDone) {
  {
    SCOPED_TRACE("a package cannot be deleted");
    Components c;
    auto old =
        c.AddPackage("stuck.bin", gateway::kStatusDownloaded, 1000, std::chrono::hours(24 * 41));
    // Takes effect although the purger already exists, because the purger was given a pointer to
    // env.
    c.env.removePath = [](const std::string& p) {
      return errors::Error::New("permission denied: " + p);
    };
    auto resp = control::Purging(c.log, c.db, c.purger, c.cfg).Handle(protocol::Request{});
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(*resp->Body, "DONE");
    EXPECT_TRUE(controltest::fs::exists(old.FileLocation));
    EXPECT_EQ(c.log->Find("ERROR", "permission denied").size(), 1u);
    EXPECT_EQ(c.log->Find("INFO", "purging finised successfully!!").size(), 1u);
  }
  {
    SCOPED_TRACE("the purge pass itself fails");
    // Without Init on the catalogue, the pass itself fails instead of a single removal.
    Components c(/*initCatalogue=*/false);
    auto resp = control::Purging(c.log, c.db, c.purger, c.cfg).Handle(protocol::Request{});
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(*resp->Body, "DONE");
    auto failed = c.log->Find("ERROR", "purging failed with error ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].code, "CleanupFailed");
    EXPECT_TRUE(failed[0].message.ends_with(" "));
    // The closing record follows the failure.
    const auto lines = c.log->Lines();
    // Stops the test here when nothing was logged, as back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, "purging finised successfully!!");
  }
}

}  // namespace
