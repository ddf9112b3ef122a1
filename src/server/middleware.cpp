/*
 * Decides where a request goes and how often a client may ask. MatchRoute first has
 * CleanRequestPath settle the path; one that changes becomes a redirect, so the prefix tests see
 * only clean paths. RateLimiter::Allow charges a token bucket found by client host and route.
 * Buckets live in a list ordered by use, and a map finds them by views into the list's own
 * strings, so both must change together under one mutex.
 */
#include "server/middleware.h"

#include <algorithm>
#include <cstdio>

#include "runtime/util/percent.h"
#include "runtime/util/sync.h"

namespace server {
namespace {

// The path the multiplexer works with: rooted, cleaned, a trailing slash kept.
std::string MuxCleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanSlashPath(rooted);
  // CleanSlashPath drops a trailing slash, so "/file/a/" would otherwise redirect to "/file/a";
  // the root already ends in one.
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

std::string WithQuery(std::string path, const Request& r) {
  std::string u = util::PercentEncode(path, util::KeptInPath);
  if (!r.RawQuery.empty()) u += "?" + r.RawQuery;
  return u;
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  // The usual request needs no cleaning: answered without building the cleaned path.
  if (IsCleanRootedPath(path) && path != "/download" && path != "/file") return {};
  const std::string clean = MuxCleanPath(path);
  // Tested on the cleaned path, so "/x/../download" reaches "/download/" in one redirect, not two.
  if (clean == "/download" || clean == "/file") return clean + "/";
  return clean == path ? std::string() : clean;
}

RouteDecision MatchRoute(const Request& r) {
  RouteDecision d;
  if (const std::string to = CleanRequestPath(r.Path); !to.empty()) {
    d.redirectTo = WithQuery(to, r);
    return d;
  }
  const std::string_view p = r.Path;
  if (p.starts_with("/download/")) {
    d.route = Route::Download;
    d.limited = true;
  } else if (p.starts_with("/file/")) {
    d.route = Route::File;
  } else if (p == "/health") {
    d.route = Route::Health;
    d.limited = true;
  } else {
    d.route = Route::NotImplemented;
    d.limited = true;
  }
  return d;
}

void ApplyCommonHeaders(Reply& w, const Request& r) {
  w.Set("Access-Control-Allow-Origin", "*");
  w.Set("EndpointId", r.Header("endpointID"));
}

std::string_view RemoteHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

namespace {
std::string RateText(double rate) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", rate);
  return buf;
}
}  // namespace

// Both lower bounds matter: a burst below 1 could never fill to the whole token Allow asks for,
// and with room for 0 buckets the first request would evict from an empty list.
RateLimiter::RateLimiter(std::int64_t rate, std::size_t maxBuckets)
    : rate_(static_cast<double>(rate)),
      burst_(std::max<double>(1.0, static_cast<double>(rate))),
      maxBuckets_(std::max<std::size_t>(1, maxBuckets)),
      limitText_(RateText(static_cast<double>(rate))) {}

// The caller must hold m_. A thread can read its clock and then wait for the lock behind one with
// a later time, so an older `now` changes nothing; otherwise tokens would be taken back. At rate
// 5, 0.3 seconds add 1.5 tokens, up to burst_.
double RateLimiter::Refill(Bucket& b, Clock::time_point now) const {
  if (now > b.last) {
    const double secs = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(burst_, b.tokens + secs * rate_);
    b.last = now;
  }
  return b.tokens;
}

bool RateLimiter::Allow(Reply& w, const Request& r, Route route, Clock::time_point now) {
  w.Set("X-Rate-Limit-Limit", limitText_);
  w.Set("X-Rate-Limit-Duration", "1");
  w.Set("X-Rate-Limit-Request-Forwarded-For", r.Header("X-Forwarded-For"));
  w.Set("X-Rate-Limit-Request-Remote-Addr", r.RemoteAddr);
  if (rate_ <= 0) return true;

  // The key "host\n<route>", built on the stack when it fits (an address always does).
  const std::string_view host = RemoteHost(r.RemoteAddr);
  char small[80];
  std::string large;
  std::string_view key;
  if (host.size() + 2 <= sizeof small) {
    std::copy(host.begin(), host.end(), small);
    small[host.size()] = '\n';
    small[host.size() + 1] = static_cast<char>('0' + static_cast<int>(route));
    key = std::string_view(small, host.size() + 2);
  } else {
    large.append(host).append(1, '\n').append(1, static_cast<char>('0' + static_cast<int>(route)));
    key = large;
  }
  {
    const auto lock =
        util::LockBriefly(m_);  // taken by every limited request, often on two threads at once
    Bucket* b;
    if (auto it = buckets_.find(key); it != buckets_.end()) {
      // Relinks the node without moving it, so the map's iterator and key view stay valid.
      order_.splice(order_.begin(), order_, it->second);
      b = &*it->second;
      Refill(*b, now);
    } else {
      if (buckets_.size() >= maxBuckets_) {
        // The least recently used bucket makes room: its client has been quiet the longest.
        buckets_.erase(order_.back().key);
        order_.pop_back();
      }
      order_.push_front(Bucket{std::string(key), burst_, now});
      // The map key must view the stored bucket, because `key` points into buffers that end with
      // this call.
      buckets_.emplace(order_.front().key, order_.begin());
      b = &order_.front();
    }
    if (b->tokens >= 1.0) {
      b->tokens -= 1.0;
      return true;
    }
  }
  w.Status = 429;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Body = std::string(kRateLimitBody);
  return false;
}

// Walks the whole list under the lock Allow needs, so requests wait meanwhile. Buckets that stay
// are refilled to `now` but keep their place in the order.
std::size_t RateLimiter::Sweep(Clock::time_point now) {
  std::lock_guard lock(m_);
  for (auto it = order_.begin(); it != order_.end();) {
    if (Refill(*it, now) >= burst_) {
      buckets_.erase(it->key);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  return buckets_.size();
}

std::size_t RateLimiter::Size() const {
  std::lock_guard lock(m_);
  return buckets_.size();
}

}  // namespace server
