// What every request passes before its handler: the route choice with the path rules the endpoints
// rely on, and the per-client token-bucket limiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/response.h"

namespace server {

enum class Route { Download, File, Health, NotImplemented };

struct RouteDecision {
  Route route = Route::NotImplemented;
  bool limited = false;    // the route is behind the rate limiter
  std::string redirectTo;  // when set: answer 301 with this location instead
};

// "/download/" and "/file/" match their subtree, "/health" only itself, everything else goes to
// the not-implemented handler. "/download" and "/file" redirect to the form with the slash; a path
// with "." or ".." elements or doubled slashes redirects to its clean form.
RouteDecision MatchRoute(const Request& r);

// The "/download" -> "/download/" and clean-path redirect rule alone: the path a request should be
// sent to, or empty when it is already in its clean form.
std::string CleanRequestPath(std::string_view path);

// "Access-Control-Allow-Origin" and "EndpointId" on every reply.
void ApplyCommonHeaders(Reply& w, const Request& r);

// The host part of "host:port" (brackets of an IPv6 address removed); the whole text when there is
// no port part.
std::string_view RemoteHost(std::string_view remoteAddr);

// One token bucket per (client host, route): the paths below a route share its bucket, so a client
// that walks "/download/0", "/download/1", ... is limited as one asking for "/download/" again and
// again, and the buckets are bounded by the clients, not by what they send. Each holds at most
// max(1, rate) tokens, starts full and gains `rate` tokens per second. A rate of 0 or less switches
// limiting off: the headers are still written, every request passes.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Room for every route of a few tens of thousands of clients active at once; beyond it the
  // least recently used bucket goes first, so an endpoint with many addresses cannot grow memory.
  static constexpr std::size_t kMaxBuckets = 1u << 16;

  explicit RateLimiter(std::int64_t rate, std::size_t maxBuckets = kMaxBuckets);

  // Adds the four "X-Rate-Limit-..." headers and takes a token from the bucket of the client and
  // `route`. False: the reply has been made 429.
  bool Allow(Reply& w, const Request& r, Route route, Clock::time_point now = Clock::now());

  // Drops buckets that have refilled to capacity: such a bucket behaves exactly like a new one,
  // so dropping it changes no limit and keeps memory bounded. Returns the buckets kept.
  std::size_t Sweep(Clock::time_point now = Clock::now());
  std::size_t Size() const;

 private:
  struct Bucket {
    std::string key;
    double tokens;
    Clock::time_point last;
  };
  using Buckets = std::list<Bucket>;
  double Refill(Bucket& b, Clock::time_point now) const;

  const double rate_;
  const double burst_;
  const std::size_t maxBuckets_;
  const std::string limitText_;
  mutable std::mutex m_;
  Buckets order_;  // most recently used first
  // Keyed by a view of the bucket's own key text, so a known client's lookup builds no text.
  std::unordered_map<std::string_view, Buckets::iterator> buckets_;
};

inline constexpr std::string_view kRateLimitBody = "You have reached maximum request limit.";

}  // namespace server
