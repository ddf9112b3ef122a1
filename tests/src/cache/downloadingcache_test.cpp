/*
 * Exercises a registry that groups download URLs under a checksum, from the first AddEntry, which
 * creates the group, to the RemoveEntry of the last URL, which deletes it and releases its
 * waiters. GetEntry hands out a shared pointer to the live group, so a handle taken early shows
 * later changes and outlasts the group's removal. Refusals are checked by their error text and by
 * captured log lines. The closing tests cover the shared instance from the factory and a group
 * used without any registry.
 */
#include "cache/downloadingcache.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cache/factory.h"
#include "support/capture_log.h"

namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so every test starts with an empty registry and
// log, and exact line counts hold.
class RegistryTest : public ::testing::Test {
 protected:
  // Must stay declared ahead of reg: members are initialised in declaration order, and reg is
  // constructed from this pointer.
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  cache::downloadingCacheImpl reg{log};
};

TEST_F(RegistryTest, SameURLTwiceIsRefused) {
  ASSERT_FALSE(reg.AddEntry("abc", "http://a/x"));
  auto err = reg.AddEntry("abc", "http://a/x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "already exists");
  auto e = reg.GetEntry("abc");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->Members(), 1);
  EXPECT_EQ((*e)->URLs(), std::vector<std::string>{"http://a/x"});
  EXPECT_EQ(log->Find("DEBUG", "AddEntry: not added, already exists, checksum abc url http://a/x ").size(), 1u);
  EXPECT_EQ(log->Find("DEBUG", "AddEntry: created new entry with checksum abc url http://a/x ").size(), 1u);
  EXPECT_EQ(log->Lines().back().txn, "abc");
}

// A part given no logger logs into the discarding one: every operation, logging ones included, works.
TEST(Registry, WithoutALoggerEveryOperationWorks) {
  cache::downloadingCacheImpl bare{nullptr};
  ASSERT_FALSE(bare.AddEntry("abc", "u1"));
  // Both calls are refused, since u1 was added above; Is must match two separately returned
  // refusals.
  EXPECT_TRUE(bare.AddEntry("abc", "u1").Is(bare.AddEntry("abc", "u1")));
  ASSERT_TRUE(bare.GetEntry("abc"));
  EXPECT_FALSE(bare.GetEntry("none"));
  // The wrong URL is refused and leaves u1 in place, so the next removal still succeeds.
  EXPECT_TRUE(bare.RemoveEntry("abc", "u9"));
  EXPECT_FALSE(bare.RemoveEntry("abc", "u1"));
  EXPECT_FALSE(bare.HasURL("abc", "u1"));
}

TEST_F(RegistryTest, URLsKeepArrivalOrderAndTheCounterFollowsThem) {
  for (auto u : {"u1", "u2", "u3"}) ASSERT_FALSE(reg.AddEntry("abc", u));
  // The only GetEntry call in this test, which the count of one at the end relies on; the checks
  // after the removal read this same handle.
  auto e = *reg.GetEntry("abc");
  EXPECT_EQ(e->URLs(), (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_EQ(e->Members(), 3);
  EXPECT_TRUE(reg.HasURL("abc", "u2"));
  ASSERT_FALSE(reg.RemoveEntry("abc", "u2"));
  EXPECT_EQ(e->URLs(), (std::vector<std::string>{"u1", "u3"}));
  EXPECT_EQ(e->Members(), 2);
  EXPECT_FALSE(reg.HasURL("abc", "u2"));
  EXPECT_EQ(log->Find("DEBUG", "RemoveEntry: removed url from list checksum abc updated urls [u1 u3]").size(), 1u);
  EXPECT_EQ(log->Find("DEBUG", "GetEntry: checksum abc entry {").size(), 1u);
}

TEST_F(RegistryTest, UnknownChecksumOrURLChangesNothing) {
  auto err = reg.RemoveEntry("never", "u");
  EXPECT_EQ(err.Text(), "not found");
  EXPECT_EQ(log->Find("DEBUG", "RemoveEntry: not found checksum never").size(), 1u);
  EXPECT_EQ(reg.GetEntry("never").error().Text(), "not found");
  EXPECT_EQ(log->Find("DEBUG", "GetEntry: not found checksum never").size(), 1u);

  ASSERT_FALSE(reg.AddEntry("abc", "u1"));
  err = reg.RemoveEntry("abc", "u9");
  EXPECT_EQ(err.Text(), "not found");
  // A known checksum with an unknown URL is logged at INFO, whereas an unknown checksum is logged
  // at DEBUG.
  auto lines = log->Find("INFO", "RemoveEntry: not found checksum abc url u9");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].txn, "abc");
  EXPECT_EQ((*reg.GetEntry("abc"))->Members(), 1);
  EXPECT_FALSE(reg.HasURL("never", "u"));
}

TEST_F(RegistryTest, ChecksumsAndURLsCompareExactly) {
  ASSERT_FALSE(reg.AddEntry("abc", "u"));
  ASSERT_FALSE(reg.AddEntry("ABC", "u"));  // the same URL under another checksum
  ASSERT_FALSE(reg.AddEntry("abc", "U"));
  EXPECT_NE(reg.GetEntry("abc")->get(), reg.GetEntry("ABC")->get());
  EXPECT_EQ((*reg.GetEntry("abc"))->Members(), 2);
  EXPECT_EQ((*reg.GetEntry("ABC"))->Members(), 1);
}

TEST_F(RegistryTest, LastRemovalWakesWaitersAndAFreshGroupStartsClean) {
  ASSERT_FALSE(reg.AddEntry("abc", "u1"));
  ASSERT_FALSE(reg.AddEntry("abc", "u2"));
  auto e = *reg.GetEntry("abc");
  ASSERT_TRUE(e->Attempt([] { return errors::Error(); }));
  // The lambda copies e, so the group stays alive for the waiter after the registry drops it. The
  // thread may start before or after the removals; WaitForGroup has to return either way.
  auto waiter = std::async(std::launch::async, [e] { e->WaitForGroup(); });
  ASSERT_FALSE(reg.RemoveEntry("abc", "u1"));
  ASSERT_FALSE(reg.RemoveEntry("abc", "u2"));
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(log->Find("DEBUG", "RemoveEntry: deleted checksum entry abc").size(), 1u);
  EXPECT_EQ(reg.GetEntry("abc").error().Text(), "not found");

  ASSERT_FALSE(reg.AddEntry("abc", "u1"));
  auto fresh = *reg.GetEntry("abc");
  // The old handle is still held, so its address cannot be reused and differing pointers prove a
  // new group.
  EXPECT_NE(fresh.get(), e.get());
  EXPECT_FALSE(fresh->Succeeded());
  EXPECT_FALSE(fresh->LastError());
  EXPECT_EQ(fresh->Members(), 1);
}

TEST_F(RegistryTest, ConcurrentParticipantsLeaveNothingBehind) {
  constexpr int kThreads = 8, kRounds = 200;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      const std::string url = "u" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // All threads cycle through the same three checksums, so groups are constantly created,
        // shared and deleted under contention.
        const std::string sum = "sum" + std::to_string(i % 3);
        if (reg.AddEntry(sum, url)) ++failures;
        auto e = reg.GetEntry(sum);
        // This thread's own URL is still registered here, so the group must exist with at least
        // one member whatever the others do.
        if (!e || !reg.HasURL(sum, url) || (*e)->Members() < 1) ++failures;
        if (reg.RemoveEntry(sum, url)) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto s : {"sum0", "sum1", "sum2"}) EXPECT_FALSE(reg.GetEntry(s));
}

TEST(RegistryFactory, OneInstanceKeepsTheFirstLogger) {
  auto first = std::make_shared<testsupport::CaptureLog>();
  auto a = cache::GetDownloadingCache(first);
  auto b = cache::GetDownloadingCache(std::make_shared<testsupport::CaptureLog>());
  EXPECT_EQ(a.get(), b.get());
  ASSERT_FALSE(b->AddEntry("factory-sum", "u"));
  EXPECT_EQ(first->Find("DEBUG", "created new entry with checksum factory-sum").size(), 1u);
  // The instance outlives this test, so the entry is taken out again.
  ASSERT_FALSE(b->RemoveEntry("factory-sum", "u"));
}

}  // namespace

namespace {

// The downloads of a group never attempt at once; a failure is kept for the group, and once one
// attempt succeeds no other runs.
TEST(RegistryEntry, AttemptsTakeTurnsAndStopOnceOneSucceeds) {
  model::DownloadingCacheEntry group;
  std::atomic<int> inside{0}, overlaps{0}, runs{0};
  const errors::Error refused = errors::Error::New("refused");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        group.Attempt([&] {
          // fetch_add returns the earlier value; anything but 0 means another attempt is still
          // inside.
          if (inside.fetch_add(1) != 0) ++overlaps;
          std::this_thread::yield();
          inside.fetch_sub(1);
          ++runs;
          return refused;
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // 4 threads x 50 attempts: a failure does not stop later attempts from running.
  EXPECT_EQ(runs.load(), 200);
  EXPECT_FALSE(group.Succeeded());
  EXPECT_TRUE(group.LastError().Is(refused));

  EXPECT_TRUE(group.Attempt([] { return errors::Error(); }));
  EXPECT_TRUE(group.Succeeded());
  // After a success Attempt returns false without calling the function, so runs stays at 200.
  EXPECT_FALSE(group.Attempt([&] {
    ++runs;
    return errors::Error();
  }));
  EXPECT_EQ(runs.load(), 200);
}

}  // namespace
