/*
 * Runs a blocking HTTP/1.1 server on its own threads: one accepts connections, and each connection
 * gets another that answers its requests in turn. For each request the plan picks the package, a
 * per-package GET count decides on a fault, and one switch writes either the right bytes or the
 * chosen misbehaviour. A single mutex guards the counters, the fetch records and the connection
 * list, so threads are joined only where they cannot still need it. Stopping ends the accept
 * thread first, then the connections.
 */
#include "upstream.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <random>

namespace soak {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The length is only what the header claims, so a caller may state one that differs from the body
// it sends. Each line in extra must end with its own CRLF.
std::string Head(int status, const char* reason, std::int64_t length, bool close = false, const std::string& extra = "") {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(length) +
                  "\r\nContent-Type: application/octet-stream\r\n" + extra;
  if (close) h += "Connection: close\r\n";
  return h + "\r\n";
}

// "Range: bytes=<first>-" answered while If-Range, if any, names the file as it is: the first byte
// asked for; 0 for a whole answer.
std::int64_t RangeStart(const http::request<http::empty_body>& req, const std::string& etag) {
  const std::string range(req[http::field::range]);
  const std::string ifRange(req[http::field::if_range]);
  // The prefix test comes first, so back() never sees an empty string. "bytes=100-" yields 100,
  // while a closed range such as "bytes=0-99" is answered whole.
  if (range.rfind("bytes=", 0) != 0 || range.back() != '-' || (!ifRange.empty() && ifRange != etag)) return 0;
  try {
    return std::stoll(range.substr(6, range.size() - 7));
  } catch (...) {
    return 0;
  }
}

bool Send(tcp::socket& s, std::string_view bytes) {
  beast::error_code ec;
  asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

}  // namespace

// Port 0 lets the system choose a free port, which is read back before the accept thread starts.
// The plan is held by reference and must outlive this object.
Upstream::Upstream(const Plan& plan)
    : plan_(plan), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

Upstream::~Upstream() { Stop(); }

void Upstream::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  beast::error_code ec;
  {
    // A blocking accept does not notice the acceptor closing: a connection wakes it.
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    // Once this thread is joined, no new connection can be added to the list emptied below.
    if (acceptThread_.joinable()) acceptThread_.join();
  }
  acceptor_.close(ec);
  std::vector<Conn> conns;
  {
    std::lock_guard lock(mu_);
    // Shutdown makes reads and writes blocked in Serve return, so those threads can finish.
    for (auto& c : conns_) c.socket->shutdown(tcp::socket::shutdown_both, ec);
    conns.swap(conns_);
  }
  // Joined without the lock, because a connection thread may still need mu_ to record a fault or a
  // fetch.
  for (auto& c : conns) c.thread.join();
}

void Upstream::AcceptLoop() {
  while (!stopping_) {
    beast::error_code ec;
    auto sock = std::make_shared<tcp::socket>(io_);
    acceptor_.accept(*sock, ec);
    // Checked again because the connection just accepted may be the one Stop made to wake this
    // thread.
    if (stopping_) return;
    if (ec) {
      // The pause keeps a persistent accept error from spinning the loop.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    std::lock_guard lock(mu_);
    // Connections that ended are closed here, and their threads joined.
    std::erase_if(conns_, [](Conn& c) {
      if (!*c.done) return false;
      // Joining under mu_ cannot deadlock: done is set after Serve has returned, and nothing after
      // that takes the lock.
      c.thread.join();
      beast::error_code ignored;
      c.socket->close(ignored);
      return true;
    });
    // The thread holds its own references to socket and flag, so entries may move within the
    // vector while it runs.
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({sock, done, std::thread([this, sock, done] {
                        Serve(*sock);
                        *done = true;
                      })});
  }
}

void Upstream::Count(const std::string& fault) {
  std::lock_guard lock(mu_);
  ++faults_[fault];
}

void Upstream::Serve(tcp::socket& socket) {
  // Kept across requests, since a read may already have taken in bytes of the next one.
  beast::flat_buffer buf;
  while (!stopping_) {
    http::request<http::empty_body> req;
    beast::error_code ec;
    http::read(socket, buf, req, ec);
    if (ec) break;
    ++requests_;
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    const bool head = req.method() == http::verb::head;
    const int id = plan_.PackageOf(path);
    const bool real = path.rfind("/real/", 0) == 0;
    // The sign of id is tested before it is used as an index. The /real/ form exists only for
    // redirecting packages.
    if (id < 0 || (real && plan_.packages[id].kind != Kind::kRedirect)) {
      if (!Send(socket, Head(404, "Not Found", 0))) break;
      continue;
    }
    const Package& p = plan_.packages[id];
    if (p.kind == Kind::kRedirect && !real) {
      // The first five characters of the path give way to "/real/", and a request in that form
      // skips this branch, so it is not redirected again.
      const std::string to = "/real/" + path.substr(5);
      Count("redirect");
      if (!Send(socket, "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n")) break;
      continue;
    }
    const std::string& whole = plan_.contents[p.content].bytes;
    // Every answer names the file by a strong entity tag, and the rest of it is served on request,
    // so a fetch cut short is continued; the faults below fall on the part asked for.
    const std::string etag = "\"content-" + std::to_string(p.content) + "\"";
    const std::int64_t first = head ? 0 : RangeStart(req, etag);
    // For 1000 bytes, a start of 999 still gets one byte and 1000 gets 416. An empty file asked
    // for from 0 passes on to a normal 200.
    if (first >= static_cast<std::int64_t>(whole.size()) && first > 0) {
      if (!Send(socket, Head(416, "Range Not Satisfiable", 0, false, "Content-Range: bytes */" + std::to_string(whole.size()) + "\r\n"))) break;
      continue;
    }
    const std::string_view body = std::string_view(whole).substr(static_cast<std::size_t>(first));
    const auto size = static_cast<std::int64_t>(body.size());
    const int okStatus = first > 0 ? 206 : 200;
    const char* okReason = first > 0 ? "Partial Content" : "OK";
    // With 1000 bytes and a start of 400, the answer is 206 with length 600 and "bytes
    // 400-999/1000".
    const std::string okHeaders =
        "ETag: " + etag + "\r\n" +
        (first > 0 ? "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(whole.size() - 1) + "/" +
                         std::to_string(whole.size()) + "\r\n"
                   : std::string());
    // Which GET of this package this is decides whether it fails, and how.
    std::optional<Fault> fault;
    // HEAD requests are not counted, so they never use up one of a flaky package's failures.
    if (!head) {
      int n = 0;
      {
        std::lock_guard lock(mu_);
        n = ++gets_[id];
      }
      if (p.kind == Kind::kAlwaysFails) {
        fault = p.fault;
      } else if (p.kind == Kind::kFlaky && n <= p.failFirst) {
        // Seeding from package and GET number makes the fault independent of thread timing:
        // package 2, GET 3 always seeds with 15841.
        std::mt19937_64 rng(static_cast<std::uint64_t>(id) * 7919 + static_cast<std::uint64_t>(n));
        fault = static_cast<Fault>(rng() % 7);
      }
    } else if (p.kind == Kind::kAlwaysFails && p.fault >= Fault::kStatus404) {
      fault = p.fault;
    }
    if (fault) Count(FaultName(*fault));
    const auto begin = Clock::now();
    bool keep = true;
    // Without a fault, kReset merely steers the switch to the default branch, where fault itself
    // is tested again.
    switch (fault.value_or(Fault::kReset)) {
      case Fault::kStatus404:
      case Fault::kStatus500:
      case Fault::kStatus503:
        if (fault) {
          const int status = *fault == Fault::kStatus404 ? 404 : *fault == Fault::kStatus500 ? 500 : 503;
          // 7 is the length of "failure"; a HEAD gets the header alone.
          keep = Send(socket, Head(status, "Failed", 7)) && (head || Send(socket, "failure"));
          break;
        }
        [[fallthrough]];
      default:
        if (head) {
          keep = Send(socket, Head(200, "OK", size, false, okHeaders));
          break;
        }
        if (!fault) {
          // The right bytes: all at once, or trickled in small pieces.
          keep = Send(socket, Head(okStatus, okReason, size, false, okHeaders));
          // A trickled body of 1 MiB goes out in 64 pieces and takes at least 2.56 seconds.
          const std::size_t piece = p.kind == Kind::kTrickle ? 16 * 1024 : 256 * 1024;
          for (std::size_t at = 0; keep && at < body.size(); at += piece) {
            keep = Send(socket, body.substr(at, piece));
            if (p.kind == Kind::kTrickle) std::this_thread::sleep_for(40ms);
          }
          if (keep) {
            std::lock_guard lock(mu_);
            // A resumed answer only raises the counter, as it did not carry the whole file.
            if (first == 0) {
              good_[id].push_back({begin, Clock::now()});
            } else {
              ++resumed_;
            }
          }
          break;
        }
        switch (*fault) {
          case Fault::kReset:
            if (Send(socket, Head(okStatus, okReason, size, false, okHeaders))) Send(socket, body.substr(0, body.size() / 2));
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            {
              std::lock_guard lock(mu_);  // Stop shuts sockets down under the same lock
              socket.close(ec);           // with linger 0: a reset, not an orderly end
            }
            keep = false;
            break;
          case Fault::kShortBody:
            if (Send(socket, Head(okStatus, okReason, size, false, okHeaders))) Send(socket, body.substr(0, body.size() / 2));
            // The connection ends in an orderly shutdown below, with half of the promised bytes
            // sent.
            keep = false;
            break;
          case Fault::kLongBody:
            // The stated length is short of the bytes that follow.
            if (Send(socket, Head(200, "OK", size / 2, true))) Send(socket, body);
            keep = false;
            break;
          case Fault::kWrongBytes: {
            std::string wrong(body);
            // Flipping bits in the middle byte keeps the length right, so only a check of the
            // content can notice. An empty body has no byte to change.
            if (!wrong.empty()) wrong[wrong.size() / 2] = static_cast<char>(wrong[wrong.size() / 2] ^ 0x5a);
            keep = Send(socket, Head(okStatus, okReason, size, false, okHeaders)) && Send(socket, wrong);
            break;
          }
          default:
            break;
        }
    }
    if (!keep || !req.keep_alive()) break;
  }
  // The accept loop closes it once it sees the connection done.
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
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
