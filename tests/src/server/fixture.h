// Fakes and a running-server fixture for the download service tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "config/config.h"
#include "localdb/sqlite_database.h"
#include "model/downloadmanager.h"
#include "model/gatewaydb.h"
#include "model/model.h"
#include "servecount/queue.h"
#include "runtime/logger/logger.h"
#include "server/server.h"
#include "support/fault_env.h"
#include "textfmt/textfmt.h"

namespace servertest {

using namespace std::chrono_literals;

// Captures every record, formatted.
using FakeLog = testsupport::CaptureLog;

// A download manager that answers from a table and records the downloads it is asked for.
class FakeManager : public model::DownloadManager {
 public:
  struct Call {
    std::string url, checksum, type, endpoint;
    model::HeaderMap headers;
    bool force = false;
    bool joined = false;  // joined a fetch already running, with no size probe
  };
  std::map<std::string, model::PackageLookup> files;  // checksum -> what the lookup gives
  std::set<std::string> inFlight;                     // checksum + " " + url
  std::map<std::string, std::string> hostedContent;   // checksum -> file URL for any URL
  std::set<std::string> running;                      // checksums whose fetch requests join

  void BlacklistPackage(const downloader::Response&, const std::string&, const std::string&,
                        const std::string&, std::int64_t) override {}
  void Download(const std::string& url, const std::string& checksum, const std::string& type,
                const std::string& endpoint, const model::HeaderMap& headers) override {
    record({url, checksum, type, endpoint, headers});
  }
  bool StartDownload(const std::string& url, const std::string& checksum, const std::string& type,
                     const std::string& endpoint, model::HeaderMap headers, bool force) override {
    record({url, checksum, type, endpoint, std::move(headers), force});
    return true;
  }
  bool JoinDownload(const std::string& url, const std::string& checksum, const std::string& type,
                    const std::string& endpoint, model::HeaderMap headers, bool force) override {
    {
      std::lock_guard lock(m_);
      if (!running.count(checksum)) return false;
    }
    record({url, checksum, type, endpoint, std::move(headers), force, true});
    return true;
  }
  std::string ServeHostedContent(const std::string&, const std::string& checksum,
                                 const std::string&, const std::string&) override {
    std::lock_guard lock(m_);
    auto it = hostedContent.find(checksum);
    return it == hostedContent.end() ? std::string() : it->second;
  }
  bool IsExistsInCache(const std::string&, const std::string& checksum,
                       const std::string& url) override {
    std::lock_guard lock(m_);
    return inFlight.count(checksum + " " + url) > 0;
  }
  std::function<void()> onLookup;  // runs first in LookUpPackage (may block)

  model::PackageLookup LookUpPackage(const std::string&, const std::string& checksum,
                                     const std::string&, const std::string&) override {
    if (onLookup) onLookup();
    std::lock_guard lock(m_);
    lookups_.push_back(checksum);
    auto it = files.find(checksum);
    if (it == files.end()) return {model::PackageState::Missing};
    return it->second;
  }
  void ResumeDownloads() override {}
  void UpdatePackageServeCount(servecount::Queue&, const contextutil::Context&) override {}

  // Waits (generously) until `n` downloads were started.
  std::vector<Call> WaitCalls(std::size_t n) {
    std::unique_lock lock(m_);
    // The predicate is tested before the first wait, so calls recorded earlier are not missed.
    // After 30 s the list is returned as it stands, possibly shorter than `n`, so check its size
    // before indexing.
    cv_.wait_for(lock, 30s, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  std::vector<std::string> Lookups() {
    std::lock_guard lock(m_);
    return lookups_;
  }

 private:
  void record(Call c) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<std::string> lookups_;
};

// The local database on a temporary SQLite file, counting the statistics batches it is given.
class StatsDb : public model::GatewayDb {
 public:
  explicit StatsDb(const std::filesystem::path& file)
      : db_(std::make_shared<localdb::SqliteDatabase>(nullptr, std::make_shared<config::Config>(),
                                                      file.string())) {
    EXPECT_FALSE(db_->Init());
  }
  std::atomic<int> batches{0};

  errors::Error AddAllPackageRecords(gateway::PackageList p,
                                     const gateway::Transaction& t) override {
    return db_->AddAllPackageRecords(p, t);
  }
  errors::Error WritePackageChanges(gateway::PackageList p, const std::vector<std::string>& removed,
                                    const gateway::Transaction& t) override {
    return db_->WritePackageChanges(p, removed, t);
  }
  errors::Error AddClientStatistics(const gateway::ClientDetails& c) override {
    return db_->AddClientStatistics(c);
  }
  errors::Error DeleteAllClientStats() override { return db_->DeleteAllClientStats(); }
  errors::Error DeleteReportedClientStats(const std::vector<gateway::ClientDetails>& r) override {
    return db_->DeleteReportedClientStats(r);
  }
  errors::Result<std::vector<gateway::ClientDetails>> GetAllClientStatistics() override {
    return db_->GetAllClientStatistics();
  }
  errors::Result<std::vector<gateway::PackageDetails>> GetAllPackageRecords(
      const gateway::Transaction& t) override {
    return db_->GetAllPackageRecords(t);
  }
  errors::Result<gateway::ClientDetails> GetClientStatistics(const std::string& id) override {
    return db_->GetClientStatistics(id);
  }
  errors::Error Init() override { return db_->Init(); }
  errors::Error UpdateClientStatistics(const gateway::ClientDetails& c) override {
    return db_->UpdateClientStatistics(c);
  }
  errors::Error ApplyClientStatisticsBatch(
      const std::vector<model::ClientStatsDelta>& deltas) override {
    ++batches;
    return db_->ApplyClientStatisticsBatch(deltas);
  }

  bool Has(const std::string& id) { return db_->GetClientStatistics(id).has_value(); }
  // A missing row fails the test and gives zero statistics. Where the row may not exist yet, ask
  // Has() first, as CountedBytes does.
  gateway::ClientStatistics Stats(const std::string& id) {
    auto row = db_->GetClientStatistics(id);
    EXPECT_TRUE(row.has_value()) << id;
    if (!row) return {};
    auto [stats, err] = row->GetStatistics();
    EXPECT_FALSE(err) << err.Text();
    return stats;
  }
  // The stored text as it is, without parsing; empty also when there is no row.
  std::string Raw(const std::string& id) {
    auto row = db_->GetClientStatistics(id);
    return row ? row->Statistics : std::string();
  }
  void Put(const std::string& id, std::string statistics) {
    EXPECT_FALSE(db_->AddClientStatistics({id, std::move(statistics)}));
  }

 private:
  std::shared_ptr<localdb::SqliteDatabase> db_;
};

// The bytes an endpoint is credited with, once they have reached `atLeast` or a few seconds have
// passed: a reply is counted when the server has finished it, a moment after the client has read
// it.
inline std::int64_t CountedBytes(StatsDb& db, server::ClientStatsWriter& writer,
                                 const std::string& id, std::int64_t atLeast) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    writer.Flush();
    const std::int64_t now = db.Has(id) ? db.Stats(id).TotalBytesServed : -1;
    if (now >= atLeast || std::chrono::steady_clock::now() > deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

using testsupport::TempDir;

inline void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  // Binary mode keeps line ends unchanged on Windows. The stream is a temporary, closed at the end
  // of this statement, so the content has been handed over when the function returns.
  std::ofstream(p, std::ios::binary) << content;
}

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  // Names are stored in lower case, so ask in lower case. A missing header and an empty one both
  // give an empty string; hasHeader tells them apart.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The file name a client that follows RFC 6266 takes from a Content-Disposition value: the
// "filename*" parameter (UTF-8, percent-decoded) when there is one, else the "filename" parameter
// (a quoted string or a token). Parameters are split outside quoted strings only.
inline std::string DispositionFileName(const std::string& value) {
  std::map<std::string, std::string> params;
  std::size_t i = value.find(';');
  while (i != std::string::npos && i < value.size()) {
    ++i;
    while (i < value.size() && value[i] == ' ') ++i;
    const std::size_t eq = value.find('=', i);
    if (eq == std::string::npos) break;
    const std::string name = value.substr(i, eq - i);
    std::string v;
    i = eq + 1;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i];
      }
      i = value.find(';', i);
    } else {
      const std::size_t end = value.find(';', i);
      v = value.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end;
    }
    if (params.count(name)) return "<parameter " + name + " twice>";
    params[name] = v;
  }
  if (auto it = params.find("filename*"); it != params.end()) {
    const std::string prefix = "UTF-8''";
    if (!it->second.starts_with(prefix)) return "<not UTF-8>";
    std::string out;
    for (std::size_t k = prefix.size(); k < it->second.size(); ++k) {
      if (it->second[k] == '%' && k + 2 < it->second.size()) {
        out += static_cast<char>(std::stoi(it->second.substr(k + 1, 2), nullptr, 16));
        k += 2;
      } else {
        out += it->second[k];
      }
    }
    return out;
  }
  auto it = params.find("filename");
  return it == params.end() ? std::string("<no filename>") : it->second;
}

// One request on a new connection to 127.0.0.1.
inline HttpReply Fetch(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  // insert adds a field without replacing one of the same name, so a test can send a header twice.
  for (auto& [k, v] : headers) req.insert(k, v);
  if (method == "POST") req.body() = "x=1";
  // Derives Content-Length from the body, so it has to come after the body is set: 3 for the "x=1"
  // of a POST.
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{1} << 40);  // "none" is mishandled with a Content-Length
  // A HEAD reply announces a length but sends no body. Without this the parser would wait for
  // bytes that never come.
  if (method == "HEAD") parser.skip(true);
  http::read(sock, buf, parser);
  HttpReply out;
  out.status = static_cast<int>(parser.get().result_int());
  for (auto& f : parser.get()) {
    std::string name(f.name_string());
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // If a name comes more than once, the last value is kept.
    out.headers[name] = std::string(f.value());
  }
  out.body = parser.get().body();
  return out;
}

// Sends `request` on a connection with a small receive window (so the server's writes wait on the
// reader) and reads the reply as `pace` says: it is called with the bytes read so far after each
// read, and may sleep; false stops reading and closes. Returns the bytes read.
inline std::size_t ReadPaced(std::uint16_t port, const std::string& request,
                             const std::function<bool(std::size_t total)>& pace) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.open(net::ip::tcp::v4());
  sock.set_option(net::socket_base::receive_buffer_size(64 * 1024));
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(sock, net::buffer(request));
  std::size_t total = 0;
  std::vector<char> buf(16 * 1024);
  boost::system::error_code ec;
  for (;;) {
    const auto n = sock.read_some(net::buffer(buf), ec);
    if (ec) break;
    total += n;
    if (!pace(total)) break;
  }
  return total;
}

// Sends raw bytes and reads until the server closes the connection.
inline std::string RawExchange(std::uint16_t port, const std::string& bytes) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  // An error is stored and then overwritten by the first read: a server may answer and close
  // before it has taken all the bytes, and that answer is still wanted.
  net::write(sock, net::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  // Runs until the connection ends, so the bytes sent must lead the server to close it; with a
  // keep-alive request this waits for as long as the server does.
  for (;;) {
    const std::size_t n = sock.read_some(net::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// An HTTPServer with fakes, serving on an ephemeral port of 127.0.0.1 for the test's lifetime.
class ServerFixture : public ::testing::Test {
 protected:
  // The size probe answers what the fixture's fields say.
  class FakeProbe final : public utils::SizeProbe {
   public:
    explicit FakeProbe(ServerFixture* f) : f_(f) {}
    errors::Result<std::uint64_t> DownloadSize(const std::string&) override {
      // Runs before probeMu is taken. A hook that blocks would otherwise also stop the free-space
      // and report callbacks, which use the same mutex.
      if (f_->onProbe) f_->onProbe();
      std::lock_guard lock(f_->probeMu);
      // A set error takes precedence over `size`.
      if (f_->sizeErr) return errors::Fail(*f_->sizeErr);
      return f_->size;
    }

   private:
    ServerFixture* f_;
  };

  void SetUp() override {
    cfg.Hostname = "127.0.0.1";
    // Port 0 lets the system choose a free port; Start() learns which one from WaitListening.
    cfg.Port = 0;
    cfg.MaxConcurrentRequests = 1000;
    cfg.DownloadPath = (dir.Path() / "download").string();
    cfg.MaxAllowedSizeInMBInt = 20000;
    std::filesystem::create_directories(cfg.DownloadPath);
  }

  // Builds and starts the server; tests adjust `cfg` and the fakes first.
  void Start() {
    server::HTTPServerParts p;
    p.config = std::make_shared<config::Config>(cfg);
    p.log = realLog ? realLog : std::static_pointer_cast<logger::Log>(log);
    p.manager = manager;
    p.checksums = checksum::NewMD5Service();
    p.statsWriter = writer;
    p.sizeProbe = std::make_shared<FakeProbe>(this);
    env.freeSpace = [this](const std::string&) -> errors::Result<std::uint64_t> {
      std::lock_guard lock(probeMu);
      return freeBytes;
    };
    p.env = &env;
    p.reporter = [this](const std::string& text, const std::string& txn) {
      std::lock_guard lock(probeMu);
      reports.emplace_back(text, txn);
      return server::ReportOutcome{};
    };
    p.reportNoSpace = reportNoSpace;
    p.limits = limits;
    p.connections = connections;
    srv = std::make_shared<server::HTTPServer>(std::move(p));
    auto [c, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
    ctx = c;
    cancelFn = cancel;
    runner = std::thread([this] { srv->StartHTTPServer(ctx); });
    port = srv->WaitListening(30s);
    ASSERT_NE(port, 0);
  }

  void Stop() {
    // Cancel first, then join: without the cancel the join would wait for a server nobody has told
    // to end. A test may call Stop() itself, since the joinable check lets TearDown call it again.
    if (cancelFn) cancelFn();
    if (runner.joinable()) runner.join();
  }
  void TearDown() override { Stop(); }

  TempDir dir;
  testsupport::FaultEnv env;
  config::Config cfg;
  server::Timeouts limits;
  server::ConnectionLimits connections;
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<logger::Log> realLog;  // when set, the server logs through it instead of `log`
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<StatsDb> db = std::make_shared<StatsDb>(dir.Path() / "gateway_db.db");
  std::shared_ptr<server::ClientStatsWriter> writer = [this] {
    auto w = std::make_shared<server::ClientStatsWriter>(log);
    w->Bind(server::NewGatewayDbSink(db));
    return w;
  }();
  std::shared_ptr<server::HTTPServer> srv;
  contextutil::Context ctx = contextutil::Context::Background();
  contextutil::CancelFunc cancelFn;
  std::thread runner;
  std::uint16_t port = 0;

  std::mutex probeMu;
  std::function<void()> onProbe;  // runs first in the size probe (may block)
  std::uint64_t size = 1024;
  std::optional<std::string> sizeErr;
  std::uint64_t freeBytes = 1ull << 40;
  std::vector<std::pair<std::string, std::string>> reports;
  std::function<bool()> reportNoSpace;  // the server's own when set
};

}  // namespace servertest
