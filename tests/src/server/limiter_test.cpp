#include <gtest/gtest.h>

#include <thread>

#include "server/middleware.h"

namespace {

using Clock = server::RateLimiter::Clock;
using namespace std::chrono_literals;

server::Request Req(std::string remote, std::string path, std::string fwd = "") {
  server::Request r;
  r.Method = "GET";
  r.Path = std::move(path);
  r.RemoteAddr = std::move(remote);
  if (!fwd.empty()) r.Headers.emplace_back("X-Forwarded-For", fwd);
  return r;
}

// Takes a token for the request as the dispatch does: under the route its path matches.
bool Take(server::RateLimiter& lim, server::Reply& w, const server::Request& r,
          Clock::time_point t) {
  return lim.Allow(w, r, server::MatchRoute(r).route, t);
}

TEST(RateLimiter, BucketPerHostAndRouteWithHeadersAnd429) {
  server::RateLimiter lim(2);
  const auto t0 = Clock::now();
  server::Reply w1, w2, w3;
  EXPECT_TRUE(Take(lim, w1, Req("10.0.0.1:1000", "/health", "1.1.1.1"), t0));
  EXPECT_TRUE(Take(lim, w2, Req("10.0.0.1:1001", "/health", "2.2.2.2"), t0));
  // Another port and another forwarded-for value: still the same client.
  EXPECT_FALSE(Take(lim, w3, Req("10.0.0.1:1002", "/health", "3.3.3.3"), t0));
  EXPECT_EQ(w3.Status, 429);
  EXPECT_EQ(w3.Body, "You have reached maximum request limit.");
  EXPECT_EQ(w3.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w3.Get("X-Rate-Limit-Limit"), "2.00");
  EXPECT_EQ(w3.Get("X-Rate-Limit-Duration"), "1");
  EXPECT_EQ(w3.Get("X-Rate-Limit-Request-Forwarded-For"), "3.3.3.3");
  EXPECT_EQ(w3.Get("X-Rate-Limit-Request-Remote-Addr"), "10.0.0.1:1002");

  server::Reply other, path;
  EXPECT_TRUE(Take(lim, other, Req("10.0.0.2:1", "/health"), t0));    // another host
  EXPECT_TRUE(Take(lim, path, Req("10.0.0.1:1", "/download/"), t0));  // another route
  // Every path below a route draws on the route's one bucket.
  server::Reply sub, subAgain;
  EXPECT_TRUE(Take(lim, sub, Req("10.0.0.1:1", "/download/0"), t0));
  EXPECT_FALSE(Take(lim, subAgain, Req("10.0.0.1:1", "/download/1"), t0));
  server::Reply other1, other2, other3;
  EXPECT_TRUE(Take(lim, other1, Req("10.0.0.1:1", "/a"), t0));
  EXPECT_TRUE(Take(lim, other2, Req("10.0.0.1:1", "/b"), t0));
  EXPECT_FALSE(Take(lim, other3, Req("10.0.0.1:1", "/c"), t0))
      << "unknown paths share the not-implemented route's bucket";
  // Half a second refills one token at 2 per second.
  server::Reply later, again;
  EXPECT_TRUE(Take(lim, later, Req("10.0.0.1:1", "/health"), t0 + 500ms));
  EXPECT_FALSE(Take(lim, again, Req("10.0.0.1:1", "/health"), t0 + 500ms));
}

TEST(RateLimiter, ZeroOrNegativeRateDoesNotLimit) {
  for (std::int64_t rate : {0, -5}) {
    server::RateLimiter lim(rate);
    const auto t0 = Clock::now();
    for (int i = 0; i < 50; ++i) {
      server::Reply w;
      ASSERT_TRUE(Take(lim, w, Req("10.0.0.1:1", "/health"), t0)) << rate;
      EXPECT_FALSE(w.Get("X-Rate-Limit-Limit").empty());
    }
    EXPECT_EQ(lim.Size(), 0u);
  }
}

TEST(RateLimiter, SweepKeepsMemoryBoundedWithoutChangingLimits) {
  server::RateLimiter lim(5);
  const auto t0 = Clock::now();
  // A client walking random paths makes one bucket per route, however many paths it sends.
  for (int i = 0; i < 1000; ++i) {
    server::Reply w;
    Take(lim, w, Req("10.0.0.9:1", "/download/" + std::to_string(i)), t0);
    Take(lim, w, Req("10.0.0.9:1", "/p" + std::to_string(i)), t0);
  }
  EXPECT_EQ(lim.Size(), 2u);
  // Clients of many addresses: every one makes a bucket.
  for (int i = 0; i < 9999; ++i) {
    server::Reply w;
    Take(lim, w,
         Req("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1", "/health"),
         t0);
  }
  // A client that has used up its bucket on one path.
  for (int i = 0; i < 5; ++i) {
    server::Reply w;
    ASSERT_TRUE(Take(lim, w, Req("10.0.0.1:1", "/health"), t0));
  }
  EXPECT_EQ(lim.Sweep(t0 + 100ms), 10002u) << "buckets still refilling are kept";
  server::Reply blocked;
  EXPECT_FALSE(Take(lim, blocked, Req("10.0.0.1:1", "/health"), t0 + 100ms))
      << "the sweep did not reset a bucket";
  EXPECT_EQ(lim.Sweep(t0 + 2s), 0u) << "refilled buckets are dropped";
  // A dropped bucket behaves as the full one it was.
  for (int i = 0; i < 5; ++i) {
    server::Reply w;
    EXPECT_TRUE(Take(lim, w, Req("10.0.0.1:1", "/health"), t0 + 2s));
  }
  server::Reply sixth;
  EXPECT_FALSE(Take(lim, sixth, Req("10.0.0.1:1", "/health"), t0 + 2s));
}

TEST(RateLimiter, FullTableGivesUpTheLeastRecentlyUsedBucket) {
  server::RateLimiter lim(1, 3);
  const auto t0 = Clock::now();
  server::Reply w;
  ASSERT_TRUE(Take(lim, w, Req("10.0.0.1:1", "/health"), t0));
  ASSERT_TRUE(Take(lim, w, Req("10.0.0.2:1", "/health"), t0));
  ASSERT_TRUE(Take(lim, w, Req("10.0.0.3:1", "/health"), t0));
  // The first client comes back (still empty), so the second is now the least recently used.
  EXPECT_FALSE(Take(lim, w, Req("10.0.0.1:1", "/health"), t0));
  ASSERT_TRUE(Take(lim, w, Req("10.0.0.4:1", "/health"), t0));
  EXPECT_EQ(lim.Size(), 3u) << "the table never grows past its cap";
  server::Reply first, third, fourth, second;
  EXPECT_FALSE(Take(lim, first, Req("10.0.0.1:1", "/health"), t0))
      << "a recently used bucket is kept with its state";
  EXPECT_FALSE(Take(lim, third, Req("10.0.0.3:1", "/health"), t0));
  EXPECT_FALSE(Take(lim, fourth, Req("10.0.0.4:1", "/health"), t0));
  EXPECT_TRUE(Take(lim, second, Req("10.0.0.2:1", "/health"), t0))
      << "the evicted client starts with a full bucket";
  EXPECT_EQ(lim.Size(), 3u);
}

TEST(RateLimiter, ConcurrentTakersNeverExceedTheBurst) {
  server::RateLimiter lim(100);
  const auto t0 = Clock::now();
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        server::Reply w;
        if (Take(lim, w, Req("10.0.0.1:1", "/health"), t0)) ++allowed;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

}  // namespace
