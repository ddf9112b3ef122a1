#include "upstream.h"

#include <optional>
#include <random>

namespace soak {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

// "Range: bytes=<first>-" answered while If-Range, if any, names the file as it is: the first byte
// asked for; 0 for a whole answer.
std::int64_t RangeStart(const testsupport::RecordedRequest& req, const std::string& etag) {
  const std::string range = req.Header("Range");
  const std::string ifRange = req.Header("If-Range");
  if (range.rfind("bytes=", 0) != 0 || range.back() != '-' || (!ifRange.empty() && ifRange != etag))
    return 0;
  try {
    return std::stoll(range.substr(6, range.size() - 7));
  } catch (...) {
    return 0;
  }
}

}  // namespace

Upstream::Upstream(const Plan& plan) : plan_(plan) {
  for (const Package& p : plan_.packages) {
    const int id = p.id;
    server_.Handle(p.path,
                   [this, id](const testsupport::RecordedRequest& r) { return answer(id, r); });
    // A redirect's target; every other package is not found there.
    if (p.kind == Kind::kRedirect) {
      server_.Handle("/real/" + p.path.substr(5),
                     [this, id](const testsupport::RecordedRequest& r) { return answer(id, r); });
    }
  }
}

void Upstream::count(const std::string& fault) {
  std::lock_guard lock(mu_);
  ++faults_[fault];
}

Reply Upstream::answer(int id, const testsupport::RecordedRequest& req) {
  const Package& p = plan_.packages[id];
  const bool head = req.method == "HEAD";
  if (p.kind == Kind::kRedirect && req.path.rfind("/real/", 0) != 0) {
    count("redirect");
    return Reply{.status = 302, .headers = {{"Location", "/real/" + req.path.substr(5)}}};
  }
  const std::string& whole = plan_.contents[p.content].bytes;
  // Every answer names the file by a strong entity tag, and the rest of it is served on request,
  // so a fetch cut short is continued; the faults below fall on the part asked for.
  const std::string etag = "\"content-" + std::to_string(p.content) + "\"";
  const std::int64_t first = head ? 0 : RangeStart(req, etag);
  const std::pair<std::string, std::string> octets{"Content-Type", "application/octet-stream"};
  if (first >= static_cast<std::int64_t>(whole.size()) && first > 0) {
    return Reply{.status = 416,
                 .headers = {octets, {"Content-Range", "bytes */" + std::to_string(whole.size())}}};
  }
  Reply ok{.status = first > 0 ? 206 : 200,
           .headers = {octets, {"ETag", etag}},
           .body = whole.substr(static_cast<std::size_t>(first))};
  if (first > 0) {
    ok.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                 std::to_string(whole.size() - 1) + "/" +
                                                 std::to_string(whole.size()));
  }
  // Which GET of this package this is decides whether it fails, and how.
  std::optional<Fault> fault;
  if (!head) {
    int n = 0;
    {
      std::lock_guard lock(mu_);
      n = ++gets_[id];
    }
    if (p.kind == Kind::kAlwaysFails) {
      fault = p.fault;
    } else if (p.kind == Kind::kFlaky && n <= p.failFirst) {
      std::mt19937_64 rng(static_cast<std::uint64_t>(id) * 7919 + static_cast<std::uint64_t>(n));
      fault = static_cast<Fault>(rng() % 7);
    }
  } else if (p.kind == Kind::kAlwaysFails && p.fault >= Fault::kStatus404) {
    fault = p.fault;
  }
  if (fault) count(FaultName(*fault));
  const auto size = static_cast<std::int64_t>(ok.body.size());
  if (!fault) {
    if (head) return ok;  // the whole file announced, no body
    // The right bytes: all at once, or trickled in small pieces.
    if (p.kind == Kind::kTrickle) {
      ok.chunkSize = 16 * 1024;
      ok.chunkDelay = 40ms;
    }
    ok.sent = [this, id, resumed = first > 0, begin = Clock::now()](bool delivered) {
      if (!delivered) return;
      std::lock_guard lock(mu_);
      if (resumed) {
        ++resumed_;
      } else {
        good_[id].push_back({begin, Clock::now()});
      }
    };
    return ok;
  }
  switch (*fault) {
    case Fault::kStatus404:
    case Fault::kStatus500:
    case Fault::kStatus503:
      return Reply{.status = *fault == Fault::kStatus404   ? 404
                             : *fault == Fault::kStatus500 ? 500
                                                           : 503,
                   .headers = {octets},
                   .body = "failure"};
    case Fault::kReset:
      ok.cutAfter = size / 2;
      ok.reset = true;  // a reset, not an orderly end
      return ok;
    case Fault::kShortBody:
      ok.cutAfter = size / 2;
      return ok;
    case Fault::kLongBody:
      // The stated length is short of the bytes that follow, and the connection ends after them.
      return Reply{.status = 200,
                   .headers = {octets,
                               {"Content-Length", std::to_string(size / 2)},
                               {"Connection", "close"}},
                   .body = std::string(ok.body),
                   .cutAfter = size};
    case Fault::kWrongBytes:
      if (!ok.body.empty())
        ok.body[ok.body.size() / 2] = static_cast<char>(ok.body[ok.body.size() / 2] ^ 0x5a);
      return ok;
  }
  return ok;
}

// Returns a copy made under the lock, as connection threads may still be adding records.
std::map<int, std::vector<Upstream::Fetch>> Upstream::GoodFetches() const {
  std::lock_guard lock(mu_);
  return good_;
}

std::uint64_t Upstream::ResumedFetches() const {
  std::lock_guard lock(mu_);
  return resumed_;
}

std::map<std::string, std::uint64_t> Upstream::FaultsInjected() const {
  std::lock_guard lock(mu_);
  return faults_;
}

}  // namespace soak
