// What every request passes before its handler: the route choice with the path rules the endpoints
// rely on, and the per-client token-bucket limiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/response.h"

namespace server {

enum class Route { Download, File, Health, NotImplemented };

struct RouteDecision {
  Route route = Route::NotImplemented;
  bool limited = false;      // the route is behind the rate limiter
  std::string redirectTo;    // when set: answer 301 with this location instead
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

// One token bucket per (client host, request path). Each holds at most max(1, rate) tokens, starts
// full and gains `rate` tokens per second. A rate of 0 or less switches limiting off: the headers
// are still written, every request passes.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(std::int64_t rate);

  // Adds the four "X-Rate-Limit-..." headers and takes a token. False: the reply has been made 429.
  bool Allow(Reply& w, const Request& r, Clock::time_point now = Clock::now());

  // Drops buckets that have refilled to capacity: such a bucket behaves exactly like a new one,
  // so dropping it changes no limit and keeps memory bounded. Returns the buckets kept.
  std::size_t Sweep(Clock::time_point now = Clock::now());
  std::size_t Size() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  double Refill(Bucket& b, Clock::time_point now) const;

  const double rate_;
  const double burst_;
  const std::string limitText_;
  mutable std::mutex m_;
  // Looked up by a view: the key of a known client and path is not built as a text again.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Bucket, KeyHash, std::equal_to<>> buckets_;
};

inline constexpr std::string_view kRateLimitBody = "You have reached maximum request limit.";

}  // namespace server
