/*
 * Runs one thread per simulated endpoint, which repeatedly picks a package from the plan, asks the
 * gateway for it and, on a 302, fetches the file from the returned location. Every exchange goes
 * through Get, which opens a fresh connection and reports how far it came instead of throwing on
 * network errors. Run judges each answer against the plan's package kind and content, then files
 * the outcome as a count or a violation. Counts, violations and the slowest time are shared under
 * one mutex, while each log belongs to its thread, so logs are to be read after Stop.
 */
#include "endpoints.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <random>

namespace soak {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

enum class Reading { kWhole, kSlowly, kHangUp };

// Filled in step by step as the exchange advances, so a status of 200 with complete false means
// the headers arrived but the body was not read to its end.
struct Answer {
  int status = 0;  // 0: no answer (refused, reset, timed out)
  std::string location;
  std::int64_t contentLength = -1;
  std::string body;
  bool complete = false;
};

// Runs one asynchronous step to its end: the stream's deadline bounds it, which a blocking call
// on the stream would not honour.
template <class Start>
beast::error_code Step(asio::io_context& io, Start start) {
  beast::error_code result;
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  // An io_context that ran out of work stays stopped; without the restart, the run of the second
  // and later steps would return at once with the operation unfinished.
  io.restart();
  io.run();
  return result;
}

Answer Get(int port, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers,
           std::chrono::seconds limit, Reading reading = Reading::kWhole) {
  Answer a;
  asio::io_context io;
  beast::tcp_stream stream(io);
  // Set once, so connecting, sending, reading and the pauses of a slow reader all draw on the same
  // limit.
  stream.expires_after(limit);
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(port));
  if (Step(io, [&](auto h) { stream.async_connect(to, h); })) return a;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  if (Step(io, [&](auto h) { http::async_write(stream, req, h); })) return a;
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  // Replaces the parser's default body limit, which would turn a large file into a read error.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (Step(io, [&](auto h) { http::async_read_header(stream, buf, parser, h); })) return a;
  const auto& res = parser.get();
  a.status = res.result_int();
  a.location = std::string(res[http::field::location]);
  if (parser.content_length())
    a.contentLength = static_cast<std::int64_t>(*parser.content_length());
  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    // The parser writes into this chunk and lowers size to the space left, so both fields are set
    // anew for each read. With 1536 bytes left of 65536, 64000 are appended.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto ec = Step(io, [&](auto h) { http::async_read(stream, buf, parser, h); });
    // A full chunk is reported as need_buffer, which here only means that another round is due.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return a;
    a.body.append(chunk.data(), chunk.size() - parser.get().body().size);
    if (reading == Reading::kSlowly) std::this_thread::sleep_for(5ms);
    // Returning destroys the stream and so closes the connection. A body under 32 KiB never gets
    // here and counts as complete despite kHangUp.
    if (reading == Reading::kHangUp && a.body.size() >= 32 * 1024) return a;
  }
  a.complete = true;
  return a;
}

}  // namespace

int GetStatus(int port, const std::string& target, std::chrono::seconds limit) {
  return Get(port, target, {}, limit).status;
}

// The plan is kept by reference and must outlive the threads. The logs get their final size before
// any thread starts, because each thread holds a reference to its own element.
Endpoints::Endpoints(const Plan& plan, Options options) : plan_(plan), options_(options) {
  logs_.resize(static_cast<std::size_t>(options_.count));
  for (int i = 0; i < options_.count; ++i)
    logs_[static_cast<std::size_t>(i)].id = "endpoint-" + std::to_string(i);
  for (int i = 0; i < options_.count; ++i) threads_.emplace_back([this, i] { Run(i); });
}

Endpoints::~Endpoints() { Stop(); }

// May be called again, as joined threads are skipped. A request under way is not cut short, so
// joining can take as long as its deadline allows.
void Endpoints::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Endpoints::Note(const std::string& what, std::uint64_t n) {
  std::lock_guard lock(mu_);
  counts_[what] += n;
}

void Endpoints::Violation(const std::string& what) {
  std::lock_guard lock(mu_);
  // Caps the list at 200 entries; later ones are dropped.
  if (violations_.size() < 200) violations_.push_back(what);
}

std::map<std::string, std::uint64_t> Endpoints::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::vector<std::string> Endpoints::Violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

Clock::duration Endpoints::SlowestAnswer() const {
  std::lock_guard lock(mu_);
  return slowest_;
}

void Endpoints::Run(int index) {
  // Gives each endpoint its own repeatable sequence: seed 1 and index 2 start from 1000005.
  std::mt19937_64 rng(options_.seed * 1000003 + static_cast<std::uint64_t>(index));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto pause = [&](int fromMs, int toMs) {
    // Both bounds are included: pause(200, 800) adds 0 to 600 ms to 200. Sleeping in 20 ms slices
    // lets a stop end the pause early.
    const auto until = Clock::now() + std::chrono::milliseconds(fromMs + pick(toMs - fromMs + 1));
    while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(20ms);
  };
  EndpointLog& log = logs_[static_cast<std::size_t>(index)];
  const std::string upstream = "http://127.0.0.1:" + std::to_string(options_.upstreamPort);
  auto timed = [&](const char* what, auto&& call) {
    const auto begin = Clock::now();
    Answer a = call();
    const auto took = Clock::now() - begin;
    {
      // This lock must end before Violation is called, since that takes the same non-recursive
      // mutex.
      std::lock_guard lock(mu_);
      slowest_ = std::max(slowest_, took);
    }
    if (took > options_.answerLimit) {
      Violation(std::string(what) + " of " + log.id + " took " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) +
                " s");
    }
    return a;
  };
  while (!stop_) {
    // The plan needs at least one package, or pick would divide by zero.
    const Package& p =
        plan_.packages[static_cast<std::size_t>(pick(static_cast<int>(plan_.packages.size())))];
    const Content& c = plan_.contents[static_cast<std::size_t>(p.content)];
    std::vector<std::pair<std::string, std::string>> headers = {
        {"url", upstream + p.path + (p.signedURLs ? "?sig=" + log.id : "")},
        {"checksumType", pick(4) == 0 ? "sha256" : "SHA256"},
        {"checksumValue", c.sha256},
        {"endpointID", log.id},
        {"hostName", "host-" + log.id}};
    if (p.forced && pick(2) == 0) {
      static const char* const kTrue[] = {"true", "1", "TRUE", "t"};
      headers.emplace_back("forceDownload", kTrue[pick(4)]);
    }
    Note("download requests");
    Answer a = timed("download request", [&] {
      return Get(options_.gatewayPort, "/download/", headers, options_.answerLimit);
    });
    const std::string pkg = "package " + std::to_string(p.id) + " (" + p.path + ")";
    if (a.status == 302) {
      Note("redirects");
      if (p.kind == Kind::kAlwaysFails)
        Violation(pkg + ", whose upstream always fails, was redirected to " + a.location);
      // Rolls 0 to 69 read whole, 70 to 84 slowly, and 85 to 99 hang up.
      const int roll = pick(100);
      const Reading reading = roll < 70   ? Reading::kWhole
                              : roll < 85 ? Reading::kSlowly
                                          : Reading::kHangUp;
      FileRequest fr;
      fr.sent = Clock::now();
      fr.size = static_cast<std::int64_t>(c.bytes.size());
      Answer f = timed("file request", [&] {
        return Get(options_.gatewayPort, a.location, {{"endpointID", log.id}}, options_.answerLimit,
                   reading);
      });
      fr.done = Clock::now();
      // Depends on the status alone, so a transfer that was hung up on or broke off after its
      // headers still counts as answered.
      fr.answered = f.status == 200;
      log.files.push_back(fr);
      Note(reading == Reading::kWhole    ? "file requests"
           : reading == Reading::kSlowly ? "file requests read slowly"
                                         : "file requests hung up");
      if (f.status == 200) {
        log.bytesAnnounced += f.contentLength;
        if (f.contentLength != fr.size) {
          Violation(pkg + " was served with Content-Length " + std::to_string(f.contentLength) +
                    ", not " + std::to_string(fr.size));
        }
        // A partial body is not compared, since hanging up leaves one by design.
        if (f.complete && f.body != c.bytes)
          Violation(pkg + " was served with bytes that are not its own");
        if (f.complete) Note("files received whole");
      } else {
        Note(f.status == 0 ? "file requests without answer"
                           : "file answers " + std::to_string(f.status));
      }
    } else if (a.status == 404) {
      Note("404 being downloaded");
      pause(200, 800);
    } else if (a.status == 422) {
      Note("422 blacklisted");
      // A flaky upstream does fail at first, so a 422 is accepted for it as well as for one that
      // always fails.
      if (p.kind != Kind::kAlwaysFails && p.kind != Kind::kFlaky)
        Violation(pkg + ", which its upstream serves, was blacklisted");
      pause(200, 800);
    } else if (a.status == 0) {
      Note("download requests without answer");
      pause(200, 500);
    } else {
      Note("download answers " + std::to_string(a.status));
      pause(200, 500);
    }
    pause(50, 400);
  }
}

}  // namespace soak
