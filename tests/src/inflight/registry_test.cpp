#include "inflight/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/capture_log.h"

namespace {

// The endpoint is repeated in the X-Token header, so a test can tell whose headers were kept.
inflight::FetchRequest Req(const std::string& url, const std::string& endpoint = "ep") {
  return inflight::FetchRequest{url, endpoint, {{"X-Token", {endpoint}}}, false};
}

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<inflight::Registry> reg = inflight::NewRegistry(log);
};

TEST_F(RegistryTest, TheFirstRequestCreatesTheFetchAndTheSameURLTwiceIsRefused) {
  auto first = reg->AddEntry("SHA256", "abc", Req("http://a/x"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto again = reg->AddEntry("SHA256", "abc", Req("http://a/x", "other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already exists");
  const auto reqs = reg->Requests("SHA256", "abc");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].EndpointId, "ep");  // the refused one changed nothing
  EXPECT_EQ(log->Find("DEBUG", "AddEntry: not added, already exists, checksum abc url http://a/x ")
                .size(),
            1u);
  EXPECT_EQ(
      log->Find("DEBUG", "AddEntry: created new entry with checksum abc url http://a/x ").size(),
      1u);
  EXPECT_EQ(log->Lines().back().txn, "abc");
}

// Later requests join without owning anything; the owner ends the fetch only once it has seen
// every request that joined, and a request after the end starts a fresh fetch.
TEST_F(RegistryTest, RequestsJoinInOrderAndTheOwnerEndsOnlyWhatItHasSeen) {
  ASSERT_TRUE(*reg->AddEntry("SHA256", "abc", Req("u1", "e1")));
  for (auto u : {"u2", "u3"}) {
    // u[1] is the digit, so "u2" is paired with endpoint "e2" and "u3" with "e3".
    auto joined = reg->AddEntry("SHA256", "abc", Req(u, std::string("e") + u[1]));
    ASSERT_TRUE(joined);
    EXPECT_FALSE(*joined);
  }
  const auto reqs = reg->Requests("SHA256", "abc");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].URL, "u2");
  EXPECT_EQ(reqs[2].Headers.at("X-Token"), std::vector<std::string>{"e3"});
  EXPECT_TRUE(reg->HasURL("SHA256", "abc", "u2"));
  EXPECT_FALSE(reg->HasURL("SHA256", "abc", "u4"));

  // Three requests have joined but the owner reports two, so the entry stays and u3 is not lost.
  // With 3 the counts agree and the entry goes.
  EXPECT_FALSE(reg->RemoveEntry("SHA256", "abc", 2));  // u3 has not been seen
  EXPECT_TRUE(reg->HasContent("SHA256", "abc"));
  EXPECT_TRUE(reg->RemoveEntry("SHA256", "abc", 3));
  EXPECT_FALSE(reg->HasContent("SHA256", "abc"));
  EXPECT_FALSE(reg->HasURL("SHA256", "abc", "u1"));
  EXPECT_TRUE(reg->Requests("SHA256", "abc").empty());
  EXPECT_EQ(log->Find("DEBUG", "RemoveEntry: deleted checksum entry abc").size(), 1u);
  // A URL from the ended fetch is accepted again, and as owner, so nothing of the old entry is
  // left behind.
  EXPECT_TRUE(*reg->AddEntry("SHA256", "abc", Req("u2")));
}

TEST_F(RegistryTest, AReservedContentIsJoinedAndDropEndsItWhateverJoined) {
  EXPECT_TRUE(reg->Reserve("SHA1", "abc"));
  EXPECT_FALSE(reg->Reserve("SHA1", "abc"));
  EXPECT_TRUE(reg->HasContent("SHA1", "abc"));
  EXPECT_TRUE(reg->Requests("SHA1", "abc").empty());
  // The reservation already owns the fetch, so even the first request for it only joins.
  EXPECT_FALSE(*reg->AddEntry("SHA1", "abc", Req("u1")));
  reg->Drop("SHA1", "abc");
  EXPECT_FALSE(reg->HasContent("SHA1", "abc"));
  reg->Drop("SHA1", "abc");  // nothing left: no effect
  // Removing content that is not registered counts as success, so an owner may end a fetch that
  // was already dropped.
  EXPECT_TRUE(reg->RemoveEntry("SHA1", "abc", 0));
}

TEST_F(RegistryTest, ContentsCompareTypeAndValueExactly) {
  ASSERT_TRUE(*reg->AddEntry("SHA256", "abc", Req("u")));
  // The same URL is accepted each time because a different letter case or hash type makes a
  // separate content.
  EXPECT_TRUE(*reg->AddEntry("SHA256", "ABC", Req("u")));
  EXPECT_TRUE(*reg->AddEntry("SHA1", "abc", Req("u")));
  EXPECT_FALSE(reg->HasContent("MD5", "abc"));
}

// A part given no logger logs into the discarding one: every operation, logging ones included,
// works.
TEST(Registry, WithoutALoggerEveryOperationWorks) {
  std::shared_ptr<inflight::Registry> bare = inflight::NewRegistry(nullptr);
  ASSERT_TRUE(*bare->AddEntry("SHA256", "abc", Req("u1")));
  // False here is the refusal itself, not a join: the result is tested without being dereferenced.
  EXPECT_FALSE(bare->AddEntry("SHA256", "abc", Req("u1")));
  EXPECT_TRUE(bare->RemoveEntry("SHA256", "abc", 1));
  EXPECT_TRUE(bare->Reserve("SHA256", "abc"));
  bare->Drop("SHA256", "abc");
  EXPECT_FALSE(bare->HasURL("SHA256", "abc", "u1"));
}

// Requests racing for one content: exactly one of each round owns the fetch, and every request is
// among those its owner sees.
TEST_F(RegistryTest, ConcurrentRequestsMakeOneOwnerPerFetch) {
  constexpr int kThreads = 8, kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    const std::string sum = "sum" + std::to_string(round);
    std::atomic<int> owners{0}, refused{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        auto r = reg->AddEntry("SHA256", sum, Req("u" + std::to_string(t)));
        if (!r)
          ++refused;
        else if (*r)
          ++owners;
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_EQ(owners.load(), 1);
    ASSERT_EQ(refused.load(), 0);
    ASSERT_EQ(reg->Requests("SHA256", sum).size(), static_cast<std::size_t>(kThreads));
    ASSERT_TRUE(reg->RemoveEntry("SHA256", sum, kThreads));
  }
}

}  // namespace
