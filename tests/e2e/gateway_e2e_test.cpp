// The whole gateway as a child process: a local upstream, the agent's pipes served by the test,
// control requests over the agent-to-plugin pipe and endpoint requests over HTTP on 127.0.0.1.
// The same cases run against the Windows gateway under Wine.
#include <gtest/gtest.h>
#include <sqlite3.h>
#ifdef __linux__
#include <sys/resource.h>
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/sqlite/sqlite.h"
#include "namedpipes/namedpipes.h"
#include "platform/path.h"
#include "platform/process.h"
#include "plugin/protocol/http/client_http.h"
#include "support/temp_dir.h"
#include "support/agent_stand_in.h"
#include "support/agentlink_pipes.h"
#include "support/db_lock.h"
#include "support/digest.h"
#include "support/upstream_server.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Json = nlohmann::json;

#ifdef _WIN32
// Absolute with its drive, so that it still names the program once the working folder moves.
const std::string kBinary =
    fs::absolute(std::string(GATEWAY_BINARY_DIR) + "/larkspan-gateway-plugin.exe").string();
constexpr int kKilled = 137;  // TerminateProcess's code, as KillProcess chooses it
#else
const std::string kBinary = std::string(GATEWAY_BINARY_DIR) + "/larkspan-gateway-plugin";
constexpr int kKilled = 128 + 9;  // SIGKILL, as a shell reports it
#endif

using testsupport::Sha256Hex;

// A port that is free now, for the gateway to listen on later. It is picked below the ranges the
// systems hand to outgoing connections (from 32768 on Linux, 49152 on Windows): a port taken with
// bind(0) comes from those ranges, and a connection of a test running beside this one can take
// it in the moment before the gateway listens on it.
int FreePort() {
  static std::mt19937 rng{std::random_device{}()};
  boost::asio::io_context io;
  for (;;) {
    const auto port = static_cast<unsigned short>(20000 + rng() % 12000);
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor a(io);
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
}

// A request a poll here costs the gateway: a tenth of a second apart.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = 60s) {
  return testsupport::WaitFor(pred, limit, 100ms);
}

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One GET on a fresh connection; status 0 when the server could not be reached.
HttpReply Get(int port, const std::string& target,
              const std::map<std::string, std::string>& headers = {}) {
  HttpReply r;
  try {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(30s);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    http::write(stream, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 30);
    http::read(stream, buf, parser);
    const auto& res = parser.get();
    r.status = res.result_int();
    for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
    r.body = res.body();
  } catch (const std::exception&) {
    r.status = 0;
  }
  return r;
}

class GatewayE2E : public ::testing::Test {
 protected:
  // The folder that holds the gateway's working, database and download folders and its log.
  virtual fs::path Root() { return tmp_.Path(); }

  void SetUp() override {
    static int counter = 0;
    const std::string id =
        std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(++counter);
    root_ = Root();
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "db");
    fs::create_directories(root_ / "dl");
    toPlugin_ = R"(\\.\pipe\CoreToGateway-)" + id;
    fromPlugin_ = R"(\\.\pipe\GatewayToCore-)" + id;
    logging_ = R"(\\.\pipe\logger-)" + id;
    port_ = FreePort();
    agent_ = std::make_unique<testsupport::AgentStandIn>(
        testsupport::AgentStandIn::Options{.loggingPipe = logging_, .errorPipe = fromPlugin_});
    ASSERT_TRUE(agent_->Listening()) << agent_->ListenError();
  }
  void TearDown() override {
    if (pid_ > 0) {
      (void)platform::KillProcess(pid_);
      (void)platform::WaitProcess(pid_);
    }
    if (HasFailure()) std::cerr << "gateway log:\n" << Logs() << "\n";
    agent_.reset();
  }

  Json BaseConfig() {
    return Json{{"pluginPath",
                 {{"shutdown", "/shutdown"},
                  {"reloadConfig", "/reload"},
                  {"statistics", "/statistics"},
                  {"purging", "/purge"}}},
                {"agentPath", {{"data", "/data"}}},
                {"brokerPath", {{"brokerErrorsPath", "errors"}, {"brokerStatisticsPath", "stats"}}},
                {"logLevel", "DEBUG"},
                {"downloadPath", (root_ / "dl").string()},
                {"hostname", "127.0.0.1"},
                {"port", port_},
                {"downloadRetry", 2},
                {"downloadRetryDelayInSeconds", 20},
                {"maxConcurrentRequests", 1000},
                {"dBSyncTimeInSeconds", 1},
                {"DefaultChecksumAlgo", "SHA256"},
                {"allowLocalUpstreams", true}};  // the upstream runs on this machine
  }
  std::string WriteConfig(const Json& cfg) {
    const auto path = root_ / "cfg.json";
    std::ofstream(path) << cfg.dump(2);
    return path.string();
  }

  // The gateway finds its database beside its working directory ("../db"): the child starts in
  // root/work, which this process enters for the moment of the start.
  void Start(const std::string& configPath) {
    const std::string log = (root_ / "gateway.log").string();
    const fs::path here = fs::current_path();
    fs::current_path(root_ / "work");
    auto pid = platform::SpawnProcess(kBinary,
                                      {kBinary, configPath, log, toPlugin_, fromPlugin_, logging_});
    fs::current_path(here);
    ASSERT_TRUE(pid.has_value()) << pid.error().Text();
    pid_ = *pid;
  }
  // The exit code, or -1 when the process did not end within the limit.
  int WaitExit(std::chrono::seconds limit = 60s) {
    auto code = platform::WaitProcess(pid_, limit);
    if (!code) return -1;
    pid_ = -1;
    return *code;
  }
  bool WaitHealthy(int port) {
    return WaitFor([&] { return Get(port, "/health").status == 200; });
  }

  // One control request; nullopt when the gateway closed the connection without a reply.
  std::optional<protocol::Response> Control(const std::string& path) {
    return testsupport::AgentStandIn::Control(toPlugin_, path, "agent-e2e");
  }

  HttpReply RequestPackage(int port, const std::string& url, const std::string& checksum,
                           const std::string& endpoint = "endpoint-1") {
    return Get(port, "/download/",
               {{"url", url},
                {"checksumType", "SHA256"},
                {"checksumValue", checksum},
                {"endpointID", endpoint},
                {"hostName", "host-" + endpoint}});
  }

  // Waits until the package is redirected to; returns the redirect reply.
  HttpReply WaitRedirect(int port, const std::string& url, const std::string& checksum) {
    HttpReply last;
    WaitFor([&] {
      last = RequestPackage(port, url, checksum);
      return last.status == 302;
    });
    return last;
  }

  // Rows of package_details in the gateway's database: checksum -> status.
  std::map<std::string, std::string> StoredPackages() {
    std::map<std::string, std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((root_ / "db" / "gateway_db.db").string().c_str(), &db,
                        SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT checksum, status FROM package_details", -1, &st, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto text = [&](int i) {
          auto p = sqlite3_column_text(st, i);
          return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
        };
        rows[text(0)] = text(1);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // Runs one statement on the gateway's database beside the running process; the number of rows
  // it changed.
  int ExecStored(const std::string& sql) {
    sqlite3* db = nullptr;
    int changed = -1;
    if (sqlite3_open_v2((root_ / "db" / "gateway_db.db").string().c_str(), &db,
                        SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
        changed = sqlite3_changes(db);
    }
    sqlite3_close(db);
    return changed;
  }

  std::string Logs() { return agent_ ? agent_->All() : std::string(); }
  // The log file the gateway writes before its logging pipe is connected.
  static std::string StartupLog() {
    std::ifstream in(kBinary + ".log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  testsupport::TempDir tmp_;
  fs::path root_;
  std::string toPlugin_, fromPlugin_, logging_;
  int port_ = 0;
  platform::ProcessId pid_ = -1;
  testsupport::ScopedPipeDir pipes_;
  std::unique_ptr<testsupport::AgentStandIn> agent_;
  testsupport::UpstreamServer upstream_;
};

TEST_F(GatewayE2E, DownloadServeStatisticsReloadPurgeAndShutdown) {
  const std::string content = "package bytes " + std::string(100000, 'x');
  const std::string sum = Sha256Hex(content);
  upstream_.Serve("/pkg/tool.msi", {.body = content});
  upstream_.Serve("/pkg/missing.msi", {.status = 404, .body = "gone"});
  const std::string url = upstream_.URL("/pkg/tool.msi");

  auto cfg = BaseConfig();
  Start(WriteConfig(cfg));
  ASSERT_TRUE(WaitHealthy(port_));

  // First request: the download starts.
  auto first = RequestPackage(port_, url, sum);
  EXPECT_EQ(first.status, 404);
  EXPECT_NE(first.body.find("package is being downloaded"), std::string::npos) << first.body;

  // Later: the redirect, then the file itself.
  auto redirect = WaitRedirect(port_, url, sum);
  ASSERT_EQ(redirect.status, 302) << redirect.body;
  const std::string location = redirect.headers["Location"];
  ASSERT_EQ(location.rfind("/file/", 0), 0u) << location;
  auto file = Get(port_, location, {{"endpointID", "endpoint-1"}});
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, content);
  EXPECT_EQ(file.headers["Content-Length"], std::to_string(content.size()));
  EXPECT_NE(file.headers["Content-Disposition"].find("tool.msi"), std::string::npos);
  int gets = 0;
  for (const auto& r : upstream_.RequestsFor("/pkg/tool.msi")) gets += r.method == "GET";
  EXPECT_EQ(gets, 1);  // fetched once (the size probe is a HEAD)

  // A package whose upstream fails ends blacklisted.
  const std::string badSum = Sha256Hex("never served");
  const std::string badUrl = upstream_.URL("/pkg/missing.msi");
  EXPECT_EQ(RequestPackage(port_, badUrl, badSum).status, 404);
  HttpReply bad;
  ASSERT_TRUE(WaitFor(
      [&] {
        bad = RequestPackage(port_, badUrl, badSum);
        return bad.status == 422;
      },
      120s))
      << bad.status << " " << bad.body;
  EXPECT_NE(bad.body.find("Blacklisted"), std::string::npos);

  // Statistics: the hosted package, the blacklisted one, and the endpoint's bytes; then nothing
  // for the endpoints on the next request.
  auto stats = Control("/statistics");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->Status, 200);
  EXPECT_EQ(stats->Headers.GetKeyValue("Corvane-Plugin-Persist-Data"), "true");
  EXPECT_EQ(stats->Headers.GetKeyValue("Corvane-Plugin-Broker-Path"), "stats");
  EXPECT_EQ(stats->TransactionID.size(), 36u);
  auto body = Json::parse(stats->Body.value_or("{}"));
  ASSERT_TRUE(body.contains("hostedPackages")) << body.dump();
  EXPECT_EQ(body["hostedPackages"][0]["checksum"], sum);
  ASSERT_TRUE(body.contains("blacklistedPackages")) << body.dump();
  EXPECT_EQ(body["blacklistedPackages"][0]["checksum"], badSum);
  ASSERT_TRUE(body.contains("clientStats")) << body.dump();
  bool counted = false;
  for (const auto& c : body["clientStats"]) {
    if (c["endpointID"] == "endpoint-1") {
      auto s = Json::parse(c["statistics"].get<std::string>());
      EXPECT_EQ(s["totalBytesServed"], content.size());
      counted = true;
    }
  }
  EXPECT_TRUE(counted) << body.dump();
  auto again = Control("/statistics");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(Json::parse(again->Body.value_or("{}")).contains("clientStats")) << *again->Body;

  // Purge answers "DONE".
  auto purge = Control("/purge");
  ASSERT_TRUE(purge.has_value());
  EXPECT_EQ(purge->Body.value_or(""), "DONE");

  // Reload with another HTTP port and another statistics path.
  const int newPort = FreePort();
  cfg["port"] = newPort;
  cfg["pluginPath"]["statistics"] = "/stats-v2";
  WriteConfig(cfg);
  auto reload = Control("/reload");
  ASSERT_TRUE(reload.has_value());
  EXPECT_EQ(reload->Body.value_or(""), "RELOADED");
  ASSERT_TRUE(WaitHealthy(newPort));
  EXPECT_TRUE(WaitFor([&] { return Get(port_, "/health").status == 0; }));
  EXPECT_FALSE(Control("/statistics").has_value());  // the old path no longer answers
  auto statsV2 = Control("/stats-v2");
  ASSERT_TRUE(statsV2.has_value());
  EXPECT_EQ(statsV2->Status, 200);
  EXPECT_EQ(RequestPackage(newPort, url, sum).status, 302);

  // Shutdown: "STOP NOW", exit code 0, the catalogue on disk.
  auto stop = Control("/shutdown");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->Body.value_or(""), "STOP NOW");
  EXPECT_EQ(WaitExit(), 0);
  auto stored = StoredPackages();
  EXPECT_EQ(stored[sum], "Downloaded");
  EXPECT_EQ(stored[badSum], "Blacklisted");
}

// An interrupt winds the gateway down and writes the catalogue, also while a client holds the
// control pipe without sending anything (its connection is closed by the interrupt).
TEST_F(GatewayE2E, InterruptWritesTheCatalogueAndExitsZero) {
  for (const bool idleClient : {false, true}) {
    SCOPED_TRACE(idleClient ? "an idle client holds the control pipe" : "no client");
    const std::string content(50000, idleClient ? 'i' : 'q');
    const std::string sum = Sha256Hex(content);
    const std::string path = idleClient ? "/pkg/held.bin" : "/pkg/a.bin";
    upstream_.Serve(path, {.body = content});
    auto cfg = BaseConfig();
    cfg["dBSyncTimeInSeconds"] = 3600;  // only the final write can put the package on disk
    Start(WriteConfig(cfg));
    ASSERT_TRUE(WaitHealthy(port_));
    RequestPackage(port_, upstream_.URL(path), sum);
    ASSERT_EQ(WaitRedirect(port_, upstream_.URL(path), sum).status, 302);
    std::shared_ptr<namedpipes::Conn> idle;
    if (idleClient) {
      auto conn = namedpipes::GetPipeClient()->DialPipe(toPlugin_, std::chrono::seconds(30));
      ASSERT_TRUE(conn.has_value());
      idle = *conn;
      std::this_thread::sleep_for(200ms);  // the loop takes it and waits for its request
    }
    ASSERT_FALSE(platform::SignalProcess(pid_));
    EXPECT_EQ(WaitExit(20s), 0);  // well before the connection's own 60-second deadline
    EXPECT_EQ(StoredPackages()[sum], "Downloaded");
    EXPECT_NE(Logs().find("Main Context has been cancelled."), std::string::npos);
    if (idle) idle->Close();
  }
}

// A run that left a download in progress, then a clock set back: the record's start lies in the
// future. The next start takes the download up all the same, without an endpoint asking again.
TEST_F(GatewayE2E, ADownloadLeftInProgressWithAStartInTheFutureIsResumedAtTheNextStart) {
  const std::string content = "left in progress " + std::string(40000, 'f');
  const std::string sum = Sha256Hex(content);
  upstream_.Serve("/pkg/ahead.msi", {.body = content});
  const std::string url = upstream_.URL("/pkg/ahead.msi");
  const std::string cfgPath = WriteConfig(BaseConfig());
  Start(cfgPath);  // makes the database
  ASSERT_TRUE(WaitHealthy(port_));
  ASSERT_TRUE(Control("/shutdown").has_value());
  ASSERT_EQ(WaitExit(), 0);

  const std::string dl = (root_ / "dl").string();
  const std::string location = platform::FromFsPath(root_ / "dl" / "SHA256" / sum / "ahead.msi");
  const std::string ahead = sqlite::FormatDateTime(util::Now() + std::chrono::hours(48));
  ASSERT_EQ(ExecStored("INSERT INTO package_details (checksum, hash_algorithm, requested_url, "
                       "filename, file_size_in_bytes, "
                       "file_location, download_time_stamp_utc, last_accessed_time_stamp_utc, "
                       "status, download_retry_count, "
                       "serve_count, deleted, headers, download_path) VALUES ('" +
                       sum + "', 'SHA256', '" + url + "', '', 0, '" + location + "', '" + ahead +
                       "', '" + ahead + "', 'Downloading', 0, 0, 0, '{}', '" + dl + "')"),
            1);
  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  EXPECT_TRUE(WaitFor([&] { return StoredPackages()[sum] == "Downloaded"; })) << Logs();
  EXPECT_EQ(upstream_.RequestsFor("/pkg/ahead.msi").empty(), false);
  EXPECT_NE(Logs().find("1 package records had times in the future"), std::string::npos);
  auto redirect = RequestPackage(port_, url, sum);
  EXPECT_EQ(redirect.status, 302) << redirect.body;
  ASSERT_TRUE(Control("/shutdown").has_value());
  EXPECT_EQ(WaitExit(), 0);
}

// The agent core may launch the gateway a moment before it creates its pipes: the gateway waits
// for the logging pipe instead of giving up at start.
TEST_F(GatewayE2E, AgentPipesCreatedAfterTheLaunchAreWaitedFor) {
  agent_.reset();
  Start(WriteConfig(BaseConfig()));
  std::this_thread::sleep_for(700ms);
  agent_ = std::make_unique<testsupport::AgentStandIn>(
      testsupport::AgentStandIn::Options{.loggingPipe = logging_, .errorPipe = fromPlugin_});
  ASSERT_TRUE(agent_->Listening()) << agent_->ListenError();
  ASSERT_TRUE(WaitHealthy(port_));
  EXPECT_TRUE(
      WaitFor([&] { return Logs().find("starting gateway server pipe") != std::string::npos; }));
  EXPECT_EQ(Logs().find("AppInitFailed"), std::string::npos);
  auto stop = Control("/shutdown");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(GatewayE2E, MissingConfigurationExitsOne) {
  Start((root_ / "no-such-config.json").string());
  EXPECT_EQ(WaitExit(), 1);
  // Before the pipe is connected, records go to the log file beside the executable (shared by the
  // tests: the record is told by its path, which is this test's own).
  EXPECT_NE(StartupLog().find("ConfigLoadFailed failed to load config with error: "),
            std::string::npos);
  EXPECT_NE(StartupLog().find((root_ / "no-such-config.json").string()), std::string::npos);
}

// A logging pipe that cannot be dialled ends the start with "AppInitFailed" (exit code 0: the
// agent core's restart policy relies on 1 meaning only a configuration that cannot be loaded).
TEST_F(GatewayE2E, ALoggingPipeThatCannotBeReachedEndsTheStartWithAppInitFailed) {
#ifdef _WIN32
  logging_ = root_.string();  // a folder: opening it as a pipe is refused at once
#else
  logging_ = R"(\\.\pipe\not/a/pipe-)" + std::to_string(platform::CurrentProcessId());
#endif
  Start(WriteConfig(BaseConfig()));
  EXPECT_EQ(WaitExit(), 0);
  const std::string log = StartupLog();
  const auto at = log.find("AppInitFailed error in initializing app with error ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.find(logging_, at), std::string::npos);
}

// The run cycle's records from start through a reload to an interrupt, in order; a database file
// that cannot be read is reported ("InfraReadyFailed") and the download service still starts.
TEST_F(GatewayE2E, RunCycleRecordsInOrderAndAnUnreadableDatabaseIsReported) {
  for (const bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "unreadable database" : "fresh database");
    if (unreadable)
      std::ofstream(root_ / "db" / "gateway_db.db", std::ios::trunc) << std::string(4096, 'x');
    // This run's records follow the previous run's in the same log.
    const std::size_t before = Logs().size();
    Start(WriteConfig(BaseConfig()));
    ASSERT_TRUE(WaitHealthy(port_));
    auto r = Control("/reload");
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(WaitHealthy(port_));
    ASSERT_TRUE(WaitFor([&] {
      return Logs().find("Config reloaded. new client context started", before) !=
             std::string::npos;
    }));
    ASSERT_FALSE(platform::SignalProcess(pid_));
    EXPECT_EQ(WaitExit(), 0);
    // The last records may still be on their way through the logging pipe.
    WaitFor([&] {
      return Logs().find("All event watcher stopped. Stop client", before) != std::string::npos;
    });
    const std::string logs = Logs().substr(before);
    std::vector<std::string> want = {
        "Initialize sqlite database",
        "Config reloaded. Cancel older client context",
        "Config reloaded. All event watchers stopped.",
        "Config reloaded. new client context started",
        "Main Context has been cancelled.",
        "Main Context has been cancelled. All event watcher stopped. Stop client"};
    // An unreadable file is moved aside and replaced before the catalogue is loaded.
    want.insert(want.begin() + 1, "Initialize in-memory database");
    if (unreadable) want.insert(want.begin() + 1, "LocalDBReplaced the database file ");
    std::size_t at = 0;
    for (const auto& w : want) {
      const auto found = logs.find(w, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << w;
      if (found != std::string::npos) at = found + w.size();
    }
    EXPECT_EQ(logs.find("InfraReadyFailed"), std::string::npos);
  }
  // The agent was told of the replaced file, once.
  int told = 0;
  for (const auto& r : agent_->Reports())
    told += r.find("LocalDBReplaced : the database file") != std::string::npos;
  EXPECT_EQ(told, 1);
}

// With the download folder removed and the database overwritten under the running gateway, the
// statistics request still answers: the packages it knows, no folder size, and the endpoint
// statistics when they could be read; the agent is told of each part that could not be.
TEST_F(GatewayE2E, TheStatisticsRequestAnswersWithTheFolderRemovedAndTheDatabaseUnreadable) {
  const std::string content = "package bytes " + std::string(50000, 'y');
  const std::string sum = Sha256Hex(content);
  upstream_.Serve("/pkg/kept.msi", {.body = content});
  Start(WriteConfig(BaseConfig()));
  ASSERT_TRUE(WaitHealthy(port_));
  const std::string url = upstream_.URL("/pkg/kept.msi");
  (void)RequestPackage(port_, url, sum);
  auto redirect = WaitRedirect(port_, url, sum);
  ASSERT_EQ(redirect.status, 302) << redirect.body;
  ASSERT_EQ(Get(port_, redirect.headers["Location"], {{"endpointID", "endpoint-1"}}).status, 200);

  fs::remove_all(root_ / "dl");
  std::ofstream(root_ / "db" / "gateway_db.db", std::ios::trunc) << std::string(8192, 'z');
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t reportsBefore = agent_->Reports().size();
    auto stats = Control("/statistics");
    ASSERT_TRUE(stats.has_value()) << "no reply";
    EXPECT_EQ(stats->Status, 200);
    EXPECT_EQ(stats->TransactionID.size(), 36u);
    const auto body = Json::parse(stats->Body.value_or("{}"));
    ASSERT_TRUE(body.contains("hostedPackages")) << body.dump();
    EXPECT_EQ(body["hostedPackages"][0]["checksum"], sum);
    EXPECT_FALSE(body.contains("downloadFolderSizeInBytes")) << body.dump();
    const auto toldSince = [&](const std::string& w) {
      const auto reports = agent_->Reports();
      for (std::size_t i = reportsBefore; i < reports.size(); ++i) {
        if (reports[i].find(w) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(WaitFor([&] { return toldSince("FailedToGetDownloadFolderSize : "); }))
        << agent_->Reports().size();
    // The damaged file is either set aside and made anew by the read (the reply then holds no
    // endpoint statistics: they went with the file) or the read fails and the part is reported.
    if (round == 0) {
      EXPECT_TRUE(WaitFor([&] {
        return toldSince("LocalDBReplaced : ") || toldSince("FailedToGetClientStats : ");
      }));
    }
  }
  EXPECT_TRUE(WaitHealthy(port_));
}

// A credential an endpoint sends with its download request goes upstream and into the stored
// record (to resume the download), and into no log record: not the fetch's, not the sync's, not a
// statistics request's.
TEST_F(GatewayE2E, AStoredCredentialNeverReachesTheLog) {
  const std::string content = "licensed package " + std::string(5000, 'l');
  const std::string sum = Sha256Hex(content);
  const std::string token = "Bearer s3cret-t0ken-e2e";
  upstream_.Serve("/pkg/licensed.msi", {.body = content});
  const std::string url = upstream_.URL("/pkg/licensed.msi");
  Start(WriteConfig(BaseConfig()));
  ASSERT_TRUE(WaitHealthy(port_));
  const std::map<std::string, std::string> ask = {
      {"url", url},           {"checksumType", "SHA256"}, {"checksumValue", sum},
      {"endpointID", "ep-1"}, {"hostName", "host-ep-1"},  {"Authorization", token}};
  EXPECT_EQ(Get(port_, "/download/", ask).status, 404);
  ASSERT_TRUE(WaitFor([&] { return Get(port_, "/download/", ask).status == 302; }));
  EXPECT_EQ(upstream_.RequestsFor("/pkg/licensed.msi").back().Header("Authorization"), token)
      << "the credential went upstream";
  ASSERT_TRUE(WaitFor([&] { return StoredPackages()[sum] == "Downloaded"; }));  // a sync wrote it
  auto stats = Control("/statistics");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Status, 200);
  ASSERT_TRUE(WaitFor([&] { return Logs().find("Package hosted : 1") != std::string::npos; }));
  const std::string logs = Logs() + StartupLog();
  EXPECT_EQ(logs.find("s3cret-t0ken"), std::string::npos) << "the token is in the log";
  EXPECT_NE(logs.find("Package found in DB and reported to DC: a reply of "), std::string::npos);
}

// The configuration has no primaryHeaders, as by default: the gateway's own request headers still
// never go upstream. The endpoint's credentials go to the upstream it named and no further: the
// host that upstream redirects to gets only the other headers.
TEST_F(GatewayE2E, CredentialsStayWithTheirOriginAndTheGatewaysOwnHeadersWithTheGateway) {
  const std::string content = "redirected package " + std::string(5000, 'r');
  const std::string sum = Sha256Hex(content);
  testsupport::UpstreamServer cdn({.host = "127.0.0.2"});
  cdn.Serve("/cdn/moved.msi", {.body = content});
  upstream_.Serve("/pkg/moved.msi",
                  {.status = 302, .headers = {{"Location", cdn.URL("/cdn/moved.msi")}}});
  const std::string url = upstream_.URL("/pkg/moved.msi");
  Json cfg = BaseConfig();
  ASSERT_FALSE(cfg.contains("primaryHeaders"));
  Start(WriteConfig(cfg));
  ASSERT_TRUE(WaitHealthy(port_));
  const std::map<std::string, std::string> credentials = {
      {"Authorization", "Bearer e2e-s3cret"},
      {"Cookie", "sid=e2e-c00kie"},
      {"Proxy-Authorization", "Basic ZTJlOnByb3h5"},
      {"X-Api-Key", "e2e-k3y"},
      {"X-Auth-Token", "e2e-t0ken"}};
  std::map<std::string, std::string> ask = {
      {"url", url},           {"checksumType", "SHA256"}, {"checksumValue", sum},
      {"endpointID", "ep-1"}, {"hostName", "host-ep-1"},  {"forceDownload", "false"},
      {"X-Trace", "trace-1"}};
  ask.insert(credentials.begin(), credentials.end());
  ASSERT_TRUE(WaitFor([&] { return Get(port_, "/download/", ask).status == 302; }));
  const auto first = upstream_.RequestsFor("/pkg/moved.msi"),
             sent = cdn.RequestsFor("/cdn/moved.msi");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(sent.empty());
  for (const auto& [name, value] : credentials) {
    EXPECT_EQ(first.back().Header(name), value)
        << name << " did not reach the upstream the endpoint named";
    EXPECT_EQ(sent.back().Header(name), "") << name << " followed the redirect to another host";
  }
  for (const auto& r : {first.back(), sent.back()}) {
    EXPECT_EQ(r.Header("X-Trace"), "trace-1") << r.target;
    for (const char* own :
         {"url", "checksumType", "checksumValue", "endpointID", "hostName", "forceDownload"}) {
      EXPECT_EQ(r.Header(own), "") << r.target << " got " << own;
    }
  }
}

// A URL's password and signature and an endpoint's cookie leave the process nowhere: the hosted
// record keeps no credential header, the statistics reply shows the URLs redacted, and neither the
// log nor an error report holds a secret.
TEST_F(GatewayE2E, SecretsOfURLsAndCredentialHeadersLeaveNoTrace) {
  const std::string content = "signed package " + std::string(5000, 's');
  const std::string sum = Sha256Hex(content);
  const std::string big(2 * 1048576, 'b');
  upstream_.Serve("/pkg/signed.msi", {.body = content});
  upstream_.Serve("/pkg/gone.msi", {.status = 404, .body = "gone"});
  upstream_.Serve("/pkg/huge.msi", {.body = big});
  const std::string hostPort = "127.0.0.1:" + std::to_string(upstream_.Port());
  const std::string url =
      "http://agent:pa55w0rd-e2e@" + hostPort + "/pkg/signed.msi?sig=S1gnatur3-e2e&exp=1700";
  const std::string gone =
      "http://agent:pa55w0rd-e2e@" + hostPort + "/pkg/gone.msi?sig=S1gnatur3-e2e";
  const std::string huge = "http://" + hostPort + "/pkg/huge.msi?token=T0ken-e2e";
  const std::string cookie = "session=C00kie-e2e";
  auto cfg = BaseConfig();
  cfg["maxAllowedSizeInMB"] = "1";
  Start(WriteConfig(cfg));
  ASSERT_TRUE(WaitHealthy(port_));
  auto ask = [&](const std::string& u, const std::string& s) {
    return std::map<std::string, std::string>{{"url", u},
                                              {"checksumType", "SHA256"},
                                              {"checksumValue", s},
                                              {"endpointID", "ep-1"},
                                              {"hostName", "host-ep-1"},
                                              {"Cookie", cookie}};
  };
  ASSERT_TRUE(WaitFor([&] { return Get(port_, "/download/", ask(url, sum)).status == 302; }));
  EXPECT_EQ(upstream_.RequestsFor("/pkg/signed.msi").back().Header("Cookie"), cookie)
      << "the cookie went upstream";
  const std::string goneSum = Sha256Hex("never");
  ASSERT_TRUE(
      WaitFor([&] { return Get(port_, "/download/", ask(gone, goneSum)).status == 422; }, 120s));
  EXPECT_EQ(Get(port_, "/download/", ask(huge, Sha256Hex(big))).status,
            500);  // too large: reported to the agent
  ASSERT_TRUE(WaitFor([&] {
    return StoredPackages()[sum] == "Downloaded" && StoredPackages()[goneSum] == "Blacklisted";
  }));

  auto stats = Control("/statistics");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->Status, 200);
  const std::string reply = stats->Body.value_or("");
  const auto body = Json::parse(reply);
  ASSERT_EQ(body["hostedPackages"].size(), 1u) << reply;
  EXPECT_EQ(
      body["hostedPackages"][0]["requestedURL"],
      "http://agent:<redacted>@" + hostPort + "/pkg/signed.msi?sig=<redacted>&exp=<redacted>");
  ASSERT_EQ(body["blacklistedPackages"].size(), 1u) << reply;
  EXPECT_EQ(body["blacklistedPackages"][0]["requestedURL"],
            "http://agent:<redacted>@" + hostPort + "/pkg/gone.msi?sig=<redacted>");

  // The database: the hosted record keeps its other headers, no credential.
  std::string stored;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root_ / "db" / "gateway_db.db").string().c_str(), &db,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT status, headers FROM package_details", -1, &st, nullptr),
        SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* status = sqlite3_column_text(st, 0);
      const auto* headers = sqlite3_column_text(st, 1);
      stored += std::string(status ? reinterpret_cast<const char*>(status) : "") + " " +
                std::string(headers ? reinterpret_cast<const char*>(headers) : "") + "\n";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  EXPECT_NE(stored.find("Hostname"), std::string::npos) << stored;

  ASSERT_TRUE(WaitFor([&] { return Logs().find("Package hosted : 1") != std::string::npos; }));
  std::string reports;
  ASSERT_TRUE(WaitFor([&] {
    reports.clear();
    for (const auto& r : agent_->Reports()) reports += r + "\n";
    return reports.find("DownloadSizeTooLarge") != std::string::npos;
  })) << reports;
  const std::string logs = Logs() + StartupLog();
  EXPECT_NE(logs.find("/pkg/signed.msi?sig=<redacted>&exp=<redacted>"), std::string::npos)
      << "the URL is logged, redacted";
  for (const std::string secret : {"pa55w0rd-e2e", "S1gnatur3-e2e", "T0ken-e2e", "C00kie-e2e"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(reply.find(secret), std::string::npos) << "in the statistics reply";
    EXPECT_EQ(stored.find(secret), std::string::npos) << "in the database";
    EXPECT_EQ(logs.find(secret), std::string::npos) << "in the log";
    EXPECT_EQ(reports.find(secret), std::string::npos) << "in an error report";
  }
}

// The "/file/" route of a stored path: the path with forward slashes after the route.
std::string FileTarget(const fs::path& p) {
  std::string s = p.string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s.starts_with("/") ? "/file" + s : "/file/" + s;
}

// The download folder is the gateway's: a package file, package folder or type folder that is a
// link is refused, wherever it leads, and neither the start's recovery from disk nor a purge
// empties what a link leads to. A real package file beside them is served.
TEST_F(GatewayE2E, NothingIsServedOrRemovedThroughALinkInTheDownloadFolder) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "machine secret";
  const std::string good = "a package " + std::string(3000, 'g');
  const fs::path dl = root_ / "dl";
  const fs::path goodDir = dl / "SHA256" / Sha256Hex(good);
  fs::create_directories(goodDir);
  std::ofstream(goodDir / "good.bin", std::ios::binary) << good;
  const fs::path linkedDir = dl / "SHA256" / Sha256Hex("machine secret");
  std::error_code ec;
  fs::create_symlink(outside / "secret.txt", goodDir / "leak.txt", ec);
  if (!ec) fs::create_directory_symlink(outside, linkedDir, ec);
  if (!ec) fs::create_directory_symlink(outside, dl / "MD5", ec);
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();

  Start(WriteConfig(BaseConfig()));
  ASSERT_TRUE(WaitHealthy(port_));
  ASSERT_TRUE(WaitFor([&] { return Get(port_, FileTarget(goodDir / "good.bin")).status == 200; }));
  EXPECT_EQ(Get(port_, FileTarget(goodDir / "good.bin")).body, good);
  for (const fs::path& p :
       {goodDir / "leak.txt", linkedDir / "secret.txt", dl / "MD5" / "secret.txt"}) {
    const HttpReply r = Get(port_, FileTarget(p));
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.body.find("machine secret"), std::string::npos) << p;
  }
  // The recovery from disk has looked at every folder once the good file is adopted; a purge pass
  // then runs over what the catalogue holds.
  ASSERT_TRUE(WaitFor([&] { return StoredPackages()[Sha256Hex(good)] == "Downloaded"; }));
  auto purged = Control("/purge");
  ASSERT_TRUE(purged);
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  EXPECT_TRUE(fs::is_symlink(goodDir / "leak.txt"));
  EXPECT_TRUE(fs::is_symlink(linkedDir));
  EXPECT_NE(Logs().find("goes through a link inside the gateway download directory"),
            std::string::npos);
}

#ifndef _WIN32
// The database holds the credentials of fetches in progress: it is readable by the gateway's
// account alone, from its first start and also when an earlier run left it open to others. (The
// log files' rights are the rotating file's, tested with it.)
TEST_F(GatewayE2E, TheDatabaseIsTheGatewaysAccountsAlone) {
  const fs::path db = root_ / "db" / "gateway_db.db";
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  for (const bool older : {false, true}) {
    if (older) fs::permissions(db, fs::perms(0644));
    Start(WriteConfig(BaseConfig()));
    ASSERT_TRUE(WaitHealthy(port_));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(db) && mode(db) == fs::perms(0600); })) << older;
    ASSERT_TRUE(Control("/shutdown"));
    EXPECT_EQ(WaitExit(), 0);
  }
}
#endif

// Sends `text` on a fresh connection and reads until the gateway closes it.
std::string RawExchange(int port, const std::string& text) {
  std::string out;
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(text), ec);
    char buf[4096];
    for (;;) {
      const std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
  } catch (const std::exception&) {
  }
  return out;
}

// What an endpoint can send is bounded: a request target or a "url" header over 8 KiB is answered
// 414, and nothing of it is fetched, stored or logged; the process runs with its descriptor limit
// raised as far as the system lets it.
TEST_F(GatewayE2E, OverlongURLsAreAnswered414AndLeaveNothingBehind) {
  const std::string content = "small package";
  const std::string sum = Sha256Hex(content);
  upstream_.Serve("/pkg/small.msi", {.body = content});
#ifdef __linux__
  // The gateway inherits a low soft limit, as a service manager's default would give it.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit low = own;
  low.rlim_cur = std::min<rlim_t>(own.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Start(WriteConfig(BaseConfig()));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
#else
  Start(WriteConfig(BaseConfig()));
#endif
  ASSERT_TRUE(WaitHealthy(port_));
  const std::string longPath = "/pkg/" + std::string(400 * 1024, 'q');
  struct Case {
    std::string name, request;
  } cases[] = {
      {"target", "GET /download" + std::string(9000, 'q') +
                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"url header", "GET /download/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\nurl: " +
                         upstream_.URL(longPath) + "\r\nchecksumType: SHA256\r\nchecksumValue: " +
                         sum + "\r\nendpointID: ep-1\r\nhostName: pc-1\r\n\r\n"},
      {"url header, type NONE",
       "GET /download/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\nurl: " +
           upstream_.URL(longPath) +
           "\r\nchecksumType: NONE\r\nendpointID: ep-1\r\nhostName: pc-1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      const std::string reply = RawExchange(port_, c.request);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 414 ")) << c.name << ": " << reply.substr(0, 100);
    }
  }
  // A package asked for afterwards is fetched and synced: the database then holds it alone.
  ASSERT_EQ(WaitRedirect(port_, upstream_.URL("/pkg/small.msi"), sum).status, 302);
  ASSERT_TRUE(WaitFor([&] { return StoredPackages().count(sum) == 1; }));
  EXPECT_EQ(StoredPackages().size(), 1u);
  EXPECT_EQ(upstream_.Requests().size(), upstream_.RequestsFor("/pkg/small.msi").size())
      << "nothing else was fetched";
  const std::string logs = Logs() + StartupLog();
  EXPECT_EQ(logs.find(std::string(9000, 'q')), std::string::npos)
      << "an overlong URL reached the log";
#ifdef __linux__
  // The open-files limit of the running gateway: its soft limit raised to the hard one.
  std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream in(line.substr(std::string("Max open files").size()));
    in >> soft >> hard;
  }
  ASSERT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  if (own.rlim_max > 256 && own.rlim_max != RLIM_INFINITY)
    EXPECT_EQ(soft, std::to_string(own.rlim_max));
#endif
}

// The real gateway reads one request per message: a message whose framing two readers could read
// differently (a transfer coding other than one "chunked", two Host fields) is answered 400 and its
// connection closed, so what follows it never runs as a request of its own; a plain chunked
// message is read as one and the next request after it is answered.
TEST_F(GatewayE2E, AmbiguousFramingIsRefusedAndNothingAfterItRuns) {
  Start(WriteConfig(BaseConfig()));
  ASSERT_TRUE(WaitHealthy(port_));
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto replies = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1))
      ++n;
    return n;
  };
  struct Case {
    std::string name, head;
    bool refused;
  } cases[] = {
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", true},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", true},
      {"identity", "Transfer-Encoding: identity\r\n", true},
      {"two Host fields", "Host: y\r\nTransfer-Encoding: chunked\r\n", true},
      {"one chunked coding", "Transfer-Encoding: chunked\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n0\r\n\r\n" + next;
    const std::string reply = RawExchange(port_, request);
    if (c.refused) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << c.name << ": " << reply.substr(0, 100);
      EXPECT_EQ(replies(reply), 1u) << c.name << ": what followed ran as a request\n" << reply;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << c.name << ": " << reply.substr(0, 100);
      EXPECT_EQ(replies(reply), 2u) << c.name << ": the next request went unanswered\n" << reply;
    }
  }
}

// A kill in the middle of a sync leaves the database as the last finished sync left it, and the
// next run writes the changes again. The sync here is a large one: every row was written in the old
// form (a relative location, no download folder) after the database's rows were last checked, so
// the load brings each to the current form and the first sync rewrites them all in one transaction.
// The process is killed while that transaction's journal is growing.
TEST_F(GatewayE2E, AKillInTheMiddleOfASyncLeavesThePreviousStateReadable) {
  constexpr int kRows = 30000;
  const std::string cfgPath = WriteConfig(BaseConfig());
  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  ASSERT_TRUE(Control("/shutdown").has_value());
  ASSERT_EQ(WaitExit(), 0);

  const fs::path dbFile = root_ / "db" / "gateway_db.db";
  auto query = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out = "?";
    if (sqlite3_open_v2(dbFile.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(st, 0);
        out = t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  };
  ASSERT_EQ(query("PRAGMA user_version"), "1");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile.string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(
            db,
            "INSERT INTO package_details (checksum, hash_algorithm, requested_url, filename, "
            "file_location, status, deleted, download_path) VALUES (?, 'SHA256', ?, 'f.bin', ?, "
            "'DoesNotExists', 1, NULL)",
            -1, &st, nullptr),
        SQLITE_OK);
    for (int i = 0; i < kRows; ++i) {
      char sum[65];
      std::snprintf(sum, sizeof sum, "%064x", i);
      const std::string url = "http://up.example/p" + std::to_string(i);
      const std::string loc = std::string("SHA256/") + sum + "/f.bin";
      sqlite3_bind_text(st, 1, sum, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, url.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, loc.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string oldForm = std::to_string(kRows);
  ASSERT_EQ(query("SELECT count(*) FROM package_details WHERE download_path IS NULL"), oldForm);

  const fs::path journal = root_ / "db" / "gateway_db.db-journal";
  Start(cfgPath);
  // Killed once the sync's journal holds a good part of the rewrite (the small writes of the start
  // keep it far smaller).
  bool caught = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!caught && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    caught = fs::file_size(journal, ec) > (1u << 20) && !ec;
    if (!caught) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(caught) << "no large sync was seen";
  ASSERT_FALSE(platform::KillProcess(pid_));
  EXPECT_EQ(WaitExit(), kKilled);

  // Opened as the next start opens it: the unfinished transaction is rolled back.
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query("SELECT count(*) FROM package_details"), oldForm);
  EXPECT_EQ(query("SELECT count(*) FROM package_details WHERE download_path IS NULL"), oldForm);

  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  EXPECT_TRUE(WaitFor(
      [&] {
        return query("SELECT count(*) FROM package_details WHERE download_path IS NULL") == "0";
      },
      120s));
  EXPECT_EQ(query("SELECT count(*) FROM package_details"), oldForm);
  EXPECT_EQ(query("SELECT count(*) FROM package_details WHERE download_path = " + std::string("'") +
                  (root_ / "dl").string() + "'"),
            oldForm);
}

// A fetch killed in the middle is resumed by the next start, from what reached the disk: the rest
// of the file is asked for, not all of it again.
TEST_F(GatewayE2E, DownloadInterruptedByKillResumesAtNextStart) {
  constexpr std::int64_t kSize = 3 << 20;
  const testsupport::FileOptions file{.size = kSize, .etag = "\"k1\""};
  const std::string content = testsupport::PatternBytes(0, kSize);
  const std::string sum = Sha256Hex(content);
  std::atomic<int> served{0};
  // The first fetch trickles so that the process can be killed in the middle of it.
  upstream_.Handle("/pkg/slow.bin", [&](const testsupport::RecordedRequest& req) {
    testsupport::Reply r = testsupport::FileReply(req, file);
    if (req.method == "GET" && served.fetch_add(1) == 0) {
      r.chunkSize = 64 * 1024;
      r.chunkDelay = 100ms;
    }
    return r;
  });
  const std::string url = upstream_.URL("/pkg/slow.bin");
  const std::string cfgPath = WriteConfig(BaseConfig());
  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  EXPECT_EQ(RequestPackage(port_, url, sum).status, 404);
  // Killed once the in-progress record has reached the database and part of the body the disk.
  const fs::path dir = root_ / "dl" / "SHA256" / sum;
  auto onDisk = [&] {
    std::int64_t bytes = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".partial") bytes += static_cast<std::int64_t>(e.file_size());
    }
    return bytes;
  };
  ASSERT_TRUE(
      WaitFor([&] { return StoredPackages()[sum] == "Downloading" && onDisk() >= (1 << 20); }));
  ASSERT_FALSE(platform::KillProcess(pid_));
  EXPECT_EQ(WaitExit(), kKilled);
  const std::int64_t kept = onDisk();

  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  // The interrupted download resumes by itself; no new request is needed to start it.
  ASSERT_TRUE(WaitFor([&] { return served.load() >= 2; }));
  auto redirect = WaitRedirect(port_, url, sum);
  ASSERT_EQ(redirect.status, 302);
  EXPECT_TRUE(Get(port_, redirect.headers["Location"]).body == content);
  std::vector<testsupport::RecordedRequest> gets;
  for (auto& r : upstream_.RequestsFor("/pkg/slow.bin")) {
    if (r.method == "GET") gets.push_back(std::move(r));
  }
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].Header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(gets[1].Header("If-Range"), "\"k1\"");
}

// Packages fetched just before a kill (none of them in the database yet) are hosted again from the
// files on disk at the next start, and so is every package after the database is lost; a file
// damaged on disk meanwhile is never served but fetched again. Signed URLs of other endpoints are
// served from the same bytes.
TEST_F(GatewayE2E, TheCacheIsRecoveredFromItsOwnDiskAfterAKillAndALostDatabase) {
  const std::string a(300000, 'a'), b(200000, 'b');
  upstream_.Serve("/pkg/a.bin", {.body = a});
  upstream_.Serve("/pkg/b.bin", {.body = b});
  auto gets = [&](const std::string& path) {
    int n = 0;
    for (const auto& r : upstream_.RequestsFor(path)) n += r.method == "GET";
    return n;
  };
  const std::string urlA = upstream_.URL("/pkg/a.bin"), urlB = upstream_.URL("/pkg/b.bin");
  const std::string sumA = Sha256Hex(a), sumB = Sha256Hex(b);
  auto cfg = BaseConfig();
  cfg["dBSyncTimeInSeconds"] = 3600;  // nothing reaches the database before the kill
  const std::string cfgPath = WriteConfig(cfg);
  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  RequestPackage(port_, urlA, sumA);
  RequestPackage(port_, urlB, sumB);
  ASSERT_EQ(WaitRedirect(port_, urlA, sumA).status, 302);
  ASSERT_EQ(WaitRedirect(port_, urlB, sumB).status, 302);
  ASSERT_FALSE(platform::KillProcess(pid_));
  EXPECT_EQ(WaitExit(), kKilled);
  EXPECT_TRUE(StoredPackages().empty());

  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  auto again = WaitRedirect(port_, urlA + "?sig=endpoint-2", sumA);
  ASSERT_EQ(again.status, 302);
  EXPECT_EQ(Get(port_, again.headers["Location"]).body, a);
  ASSERT_EQ(WaitRedirect(port_, urlB, sumB).status, 302);
  EXPECT_EQ(gets("/pkg/a.bin"), 1);
  EXPECT_EQ(gets("/pkg/b.bin"), 1);

  // The database is lost and a's file damaged while the gateway is down.
  ASSERT_FALSE(platform::KillProcess(pid_));
  EXPECT_EQ(WaitExit(), kKilled);
  fs::remove(root_ / "db" / "gateway_db.db");
  // Under Wine a killed process's files may stay open for a moment: the damage is written until it
  // holds.
  const fs::path damaged = root_ / "dl" / "SHA256" / sumA / "a.bin";
  ASSERT_TRUE(WaitFor([&] {
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << std::string(300000, 'x');
    std::ifstream in(damaged, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {}) == std::string(300000, 'x');
  }));
  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  auto bAgain = WaitRedirect(port_, urlB, sumB);
  ASSERT_EQ(bAgain.status, 302);
  EXPECT_EQ(Get(port_, bAgain.headers["Location"]).body, b);
  auto aAgain = WaitRedirect(port_, urlA, sumA);
  ASSERT_EQ(aAgain.status, 302);
  EXPECT_EQ(Get(port_, aAgain.headers["Location"]).body, a);
  EXPECT_EQ(gets("/pkg/a.bin"), 2);
  EXPECT_EQ(gets("/pkg/b.bin"), 1);

  // A start whose database is no database moves it aside and recovers the disk at once.
  ASSERT_FALSE(platform::KillProcess(pid_));
  EXPECT_EQ(WaitExit(), kKilled);
  std::ofstream(root_ / "db" / "gateway_db.db", std::ios::trunc) << std::string(4096, 'x');
  std::size_t lifeStart = Logs().size();
  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  ASSERT_TRUE(WaitFor([&] {
    return Logs().find("recovering 2 packages found on disk", lifeStart) != std::string::npos;
  }));
  ASSERT_EQ(WaitRedirect(port_, urlB + "?sig=endpoint-4", sumB).status, 302);
  EXPECT_EQ(gets("/pkg/b.bin"), 1);

  // A start whose database cannot be opened at all (a folder stands in its place) recovers
  // nothing; the reload that loads the catalogue later recovers the disk then.
  ASSERT_FALSE(platform::KillProcess(pid_));
  EXPECT_EQ(WaitExit(), kKilled);
  fs::remove(root_ / "db" / "gateway_db.db");
  fs::create_directories(root_ / "db" / "gateway_db.db");
  lifeStart = Logs().size();
  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  ASSERT_TRUE(
      WaitFor([&] { return Logs().find("InfraReadyFailed", lifeStart) != std::string::npos; }));
  const std::size_t before = Logs().size();
  EXPECT_EQ(Logs().substr(lifeStart).find("recovering"), std::string::npos);
  fs::remove(root_ / "db" / "gateway_db.db");
  ASSERT_TRUE(Control("/reload").has_value());
  ASSERT_TRUE(WaitFor([&] {
    return Logs().find("Config reloaded. new client context started") != std::string::npos;
  }));
  ASSERT_TRUE(WaitFor([&] {
    return Logs().find("recovering 2 packages found on disk", before) != std::string::npos;
  }));
  ASSERT_TRUE(WaitHealthy(port_));
  ASSERT_EQ(WaitRedirect(port_, urlB + "?sig=endpoint-3", sumB).status, 302);
  EXPECT_EQ(gets("/pkg/b.bin"), 1);
}

// The database file at start: garbage, cut short, held by another program for a while, or its
// folder gone. Each ends with every verified package hosted (none fetched again), the agent told
// once, and what changes afterwards on disk across the next restart.
TEST_F(GatewayE2E,
       ADatabaseThatCannotBeUsedAtStartLeavesEveryVerifiedPackageHostedAndKeepsLaterChanges) {
  struct Case {
    const char* name;
    const char* told;  // what the one report starts with
  };
  const std::vector<Case> cases = {
      {"garbage", "LocalDBReplaced : the database file"},
      {"truncated", "LocalDBReplaced : the database file"},
      {"locked", "InfraReadyFailed : the local database is locked by another process"},
      {"folder missing", "LocalDBReplaced : the database folder"},
  };
  const fs::path dbFile = root_ / "db" / "gateway_db.db";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string a(150000 + round, 'a'), b(90000 + round, 'b'), later(70000 + round, 'l');
    const std::string pa = "/pkg/" + std::to_string(round) + "/a.bin",
                      pb = "/pkg/" + std::to_string(round) + "/b.bin",
                      pl = "/pkg/" + std::to_string(round) + "/later.bin";
    upstream_.Serve(pa, {.body = a});
    upstream_.Serve(pb, {.body = b});
    upstream_.Serve(pl, {.body = later});
    auto gets = [&](const std::string& path) {
      int n = 0;
      for (const auto& r : upstream_.RequestsFor(path)) n += r.method == "GET";
      return n;
    };
    fs::remove_all(root_ / "db");
    fs::remove_all(root_ / "dl");
    fs::create_directories(root_ / "db");
    fs::create_directories(root_ / "dl");
    const std::string cfgPath = WriteConfig(BaseConfig());

    // A first run hosts two packages and writes them to the database.
    Start(cfgPath);
    ASSERT_TRUE(WaitHealthy(port_));
    RequestPackage(port_, upstream_.URL(pa), Sha256Hex(a));
    RequestPackage(port_, upstream_.URL(pb), Sha256Hex(b));
    ASSERT_EQ(WaitRedirect(port_, upstream_.URL(pa), Sha256Hex(a)).status, 302);
    ASSERT_EQ(WaitRedirect(port_, upstream_.URL(pb), Sha256Hex(b)).status, 302);
    ASSERT_FALSE(platform::SignalProcess(pid_));
    ASSERT_EQ(WaitExit(), 0);
    ASSERT_EQ(StoredPackages().size(), 2u);

    const std::size_t reportsBefore = agent_->Reports().size();
    const std::size_t logsBefore = Logs().size();
    std::unique_ptr<testsupport::DbLockHolder> holder;
    const std::string name = c.name;
    if (name == "garbage") {
      std::ofstream(dbFile, std::ios::binary | std::ios::trunc) << std::string(20000, '\x7f');
    } else if (name == "truncated") {
      fs::resize_file(dbFile, 4096);  // the first page alone: every table's pages are gone
    } else if (name == "locked") {
      holder = std::make_unique<testsupport::DbLockHolder>(dbFile.string());
      ASSERT_TRUE(holder->Held());
    } else {
      fs::remove_all(root_ / "db");
    }
    Start(cfgPath);
    if (holder) {
      // Waited for and tried again, never given up: the agent hears of it, then the lock goes.
      ASSERT_TRUE(WaitFor(
          [&] { return Logs().find("locked by another process", logsBefore) != std::string::npos; },
          120s));
      holder->Release();
    }
    ASSERT_TRUE(WaitHealthy(port_));
    auto ra = WaitRedirect(port_, upstream_.URL(pa) + "?sig=2", Sha256Hex(a));
    ASSERT_EQ(ra.status, 302);
    EXPECT_EQ(Get(port_, ra.headers["Location"]).body, a);
    ASSERT_EQ(WaitRedirect(port_, upstream_.URL(pb) + "?sig=2", Sha256Hex(b)).status, 302);
    EXPECT_EQ(gets(pa), 1);  // found on disk or in the database: never fetched again
    EXPECT_EQ(gets(pb), 1);
    if (name != "locked" && name != "folder missing") {
      int aside = 0;
      for (const auto& e : fs::directory_iterator(root_ / "db"))
        aside += e.path().filename().string().starts_with("gateway_db.db.corrupt-");
      EXPECT_EQ(aside, 1);
    }

    // A change of this run outlives the next restart.
    RequestPackage(port_, upstream_.URL(pl), Sha256Hex(later));
    ASSERT_EQ(WaitRedirect(port_, upstream_.URL(pl), Sha256Hex(later)).status, 302);
    ASSERT_FALSE(platform::SignalProcess(pid_));
    ASSERT_EQ(WaitExit(), 0);
    auto stored = StoredPackages();
    EXPECT_EQ(stored[Sha256Hex(a)], "Downloaded");
    EXPECT_EQ(stored[Sha256Hex(b)], "Downloaded");
    EXPECT_EQ(stored[Sha256Hex(later)], "Downloaded");
    Start(cfgPath);
    ASSERT_TRUE(WaitHealthy(port_));
    EXPECT_EQ(RequestPackage(port_, upstream_.URL(pl), Sha256Hex(later)).status, 302);
    EXPECT_EQ(gets(pl), 1);
    ASSERT_FALSE(platform::SignalProcess(pid_));
    ASSERT_EQ(WaitExit(), 0);

    // Told once, with the cause.
    const auto reports = agent_->Reports();
    int told = 0;
    for (std::size_t i = reportsBefore; i < reports.size(); ++i)
      told += reports[i].find(c.told) != std::string::npos;
    EXPECT_EQ(told, 1);
    if (HasFatalFailure()) return;
  }
}

// A database file removed while the gateway runs (or its whole folder) is made again by the next
// sync, with every record, not only what changed since.
TEST_F(GatewayE2E, ADatabaseRemovedWhileRunningIsMadeAgainWithTheWholeCatalogue) {
  for (const bool folderToo : {false, true}) {
    SCOPED_TRACE(folderToo ? "folder removed" : "file removed");
    const std::string tag = folderToo ? "f" : "d";
    const std::string a(60000, 'a'), b(40000, 'b');
    upstream_.Serve("/pkg/" + tag + "/a.bin", {.body = a + tag});
    upstream_.Serve("/pkg/" + tag + "/b.bin", {.body = b + tag});
    const std::string urlA = upstream_.URL("/pkg/" + tag + "/a.bin"),
                      urlB = upstream_.URL("/pkg/" + tag + "/b.bin");
    const std::string sumA = Sha256Hex(a + tag), sumB = Sha256Hex(b + tag);
    Start(WriteConfig(BaseConfig()));
    ASSERT_TRUE(WaitHealthy(port_));
    RequestPackage(port_, urlA, sumA);
    ASSERT_EQ(WaitRedirect(port_, urlA, sumA).status, 302);
    ASSERT_TRUE(WaitFor([&] { return StoredPackages()[sumA] == "Downloaded"; }));
    const std::size_t reportsBefore = agent_->Reports().size();

    if (folderToo) {
      fs::remove_all(root_ / "db");
    } else {
      fs::remove(root_ / "db" / "gateway_db.db");
    }
    // Nothing changes in the catalogue meanwhile: the sync makes the file again all the same.
    ASSERT_TRUE(WaitFor([&] { return StoredPackages()[sumA] == "Downloaded"; }));
    RequestPackage(port_, urlB, sumB);
    ASSERT_EQ(WaitRedirect(port_, urlB, sumB).status, 302);
    ASSERT_TRUE(WaitFor([&] { return StoredPackages()[sumB] == "Downloaded"; }));
    EXPECT_EQ(StoredPackages()[sumA], "Downloaded");
    ASSERT_FALSE(platform::SignalProcess(pid_));
    ASSERT_EQ(WaitExit(), 0);
    EXPECT_EQ(StoredPackages().count(sumA) + StoredPackages().count(sumB), 2u);
    ASSERT_TRUE(WaitFor([&] { return agent_->Reports().size() > reportsBefore; }));
    const auto reports = agent_->Reports();
    int told = 0;
    for (std::size_t i = reportsBefore; i < reports.size(); ++i)
      told += reports[i].find("LocalDBReplaced : ") != std::string::npos;
    EXPECT_EQ(told, 1);
    if (HasFatalFailure()) return;
  }
}

#ifndef _WIN32  // threads counted through /proc
int ThreadCount(platform::ProcessId pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(GatewayE2E, ReloadsDoNotPileUpTasks) {
  const std::string cfgPath = WriteConfig(BaseConfig());
  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  auto reload = [&] {
    auto r = Control("/reload");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->Body.value_or(""), "RELOADED");
    ASSERT_TRUE(WaitHealthy(port_));
  };
  reload();
  // Settle: the restarted cycle's tasks are up and the previous ones have ended.
  std::this_thread::sleep_for(2s);
  const int before = ThreadCount(pid_);
  for (int i = 0; i < 20; ++i) reload();
  int after = 0;
  // Stopped tasks leave asynchronously; the count comes back to where it was.
  EXPECT_TRUE(WaitFor(
      [&] {
        after = ThreadCount(pid_);
        return after <= before;
      },
      30s))
      << "threads before " << before << ", after 20 reloads " << after;
  auto stop = Control("/shutdown");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(WaitExit(), 0);
}

#endif

// Control requests one after another leave no pipe, thread or file handle behind in the gateway.
TEST_F(GatewayE2E, ControlRequestsLeaveNoHandlesBehind) {
  Start(WriteConfig(BaseConfig()));
  ASSERT_TRUE(WaitHealthy(port_));
  // Warm up: the first requests make what the gateway keeps for later ones.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Control("/statistics").has_value());
  auto before = platform::ProcessHandleCount(pid_);
  ASSERT_TRUE(before.has_value()) << before.error().Text();
  ASSERT_GT(*before, 0) << "a running process holds some handles: the count does not work here";
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(Control("/statistics").has_value()) << "request " << i;
  int after = 0;
  // A connection's last handles may close a moment after its reply.
  EXPECT_TRUE(WaitFor(
      [&] {
        after = platform::ProcessHandleCount(pid_).value_or(-1);
        return after >= 0 && after <= *before + 5;
      },
      30s))
      << "handles before " << *before << ", after 1000 requests " << after;
  ASSERT_TRUE(Control("/shutdown").has_value());
  EXPECT_EQ(WaitExit(), 0);
}

// Reloads sent back to back, without waiting for the download service in between: each restart
// waits for the previous cycle's server to stop before the next one takes the port, so one
// working service is left and no start failure is reported.
TEST_F(GatewayE2E, ReloadsBackToBackLeaveOneWorkingService) {
  const std::string cfgPath = WriteConfig(BaseConfig());
  Start(cfgPath);
  ASSERT_TRUE(WaitHealthy(port_));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      auto r = Control("/reload");
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->Body.value_or(""), "RELOADED");
    }
    ASSERT_TRUE(WaitHealthy(port_));
  }
  // The last restart has settled when the service still answers a moment later.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Get(port_, "/health").status, 200);
  EXPECT_EQ(Logs().find("Starting HTTP Server failed"), std::string::npos);
  for (const auto& report : agent_->Reports())
    EXPECT_EQ(report.find("Starting HTTP Server failed"), std::string::npos) << report;
  auto stop = Control("/shutdown");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(WaitExit(), 0);
}

// Downloads keep changing the live catalogue across reloads, so a restart must not load the
// database over it: a record that differs on disk (here made older by hand while the sync is an
// hour away) stays as the live catalogue has it.
TEST_F(GatewayE2E, ReloadKeepsTheLiveCatalogueOverAnOlderDatabase) {
  const std::string content(50000, 'k');
  const std::string sum = Sha256Hex(content);
  upstream_.Serve("/pkg/kept.bin", {.body = content});
  const std::string url = upstream_.URL("/pkg/kept.bin");
  auto cfg = BaseConfig();
  Start(WriteConfig(cfg));
  ASSERT_TRUE(WaitHealthy(port_));
  ASSERT_EQ(WaitRedirect(port_, url, sum).status, 302);
  ASSERT_TRUE(Control("/shutdown").has_value());
  ASSERT_EQ(WaitExit(), 0);
  ASSERT_EQ(StoredPackages()[sum], "Downloaded");

  cfg["dBSyncTimeInSeconds"] = 3600;
  Start(WriteConfig(cfg));
  ASSERT_TRUE(WaitHealthy(port_));
  ASSERT_EQ(RequestPackage(port_, url, sum).status, 302);
  ASSERT_EQ(ExecStored("UPDATE package_details SET status = 'Downloading' WHERE checksum = '" +
                       sum + "'"),
            1);
  auto reload = Control("/reload");
  ASSERT_TRUE(reload.has_value());
  ASSERT_EQ(reload->Body.value_or(""), "RELOADED");
  // The reply comes before the restart: the service that answers must be the new cycle's.
  ASSERT_TRUE(
      WaitFor([&] { return Logs().find("new client context started") != std::string::npos; }));
  ASSERT_TRUE(WaitHealthy(port_));
  auto after = RequestPackage(port_, url, sum);
  EXPECT_EQ(after.status, 302) << after.body;
  auto stop = Control("/shutdown");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(StoredPackages()[sum], "Downloaded");
}

}  // namespace

// Paths beyond MAX_PATH. A working folder may not be that long (a process cannot start in one),
// so it is just short of it and the database beside it ("../db/gateway_db.db") and its journal
// are longer; the download folder is far longer, and with it every package's folders and file. A
// package is fetched, served, counted and purged there as anywhere else.
// An agent that stops reading the logging pipe: the download service answers every request
// meanwhile, hosted packages are redirected to and served, and once the agent reads again it is
// told how many records it missed, before the records logged since.
TEST_F(GatewayE2E, AnAgentThatStopsReadingTheLogLeavesTheDownloadServiceAnswering) {
  const std::string content = "package bytes " + std::string(100000, 'x');
  const std::string sum = Sha256Hex(content);
  upstream_.Serve("/pkg/tool.msi", {.body = content});
  const std::string url = upstream_.URL("/pkg/tool.msi");
  auto cfg = BaseConfig();
  cfg["maxConcurrentRequests"] = 1000000;  // the requests below come as fast as they are answered
  Start(WriteConfig(cfg));
  ASSERT_TRUE(WaitHealthy(port_));
  ASSERT_EQ(RequestPackage(port_, url, sum).status, 404);
  const HttpReply redirect = WaitRedirect(port_, url, sum);
  ASSERT_EQ(redirect.status, 302);
  const std::string location = redirect.headers.at("Location");

  agent_->Pause();
  // Each refused request logs its 7 KB host name: 2,000 of them log many times what the logger
  // queues and the pipe holds.
  const std::string longHost(7000, 'h');
  for (int i = 0; i < 2000; ++i) {
    const HttpReply refused = Get(port_, "/download/",
                                  {{"url", url},
                                   {"checksumType", "NO-SUCH-TYPE"},
                                   {"checksumValue", sum},
                                   {"endpointID", "stall-" + std::to_string(i)},
                                   {"hostName", longHost}});
    ASSERT_EQ(refused.status, 412) << "request " << i;
    if (i % 250 == 0) {
      ASSERT_EQ(RequestPackage(port_, url, sum).status, 302) << "request " << i;
      const HttpReply file = Get(port_, location, {{"endpointID", "endpoint-1"}});
      ASSERT_EQ(file.status, 200) << "request " << i;
      EXPECT_EQ(file.body, content);
    }
  }
  agent_->Resume();
  static const std::regex note(R"((\d+) records dropped while the logging pipe was full\n)");
  ASSERT_TRUE(WaitFor([&] {
    return Logs().find(" records dropped while the logging pipe was full\n") != std::string::npos;
  }));
  ASSERT_EQ(RequestPackage(port_, url, sum, "after-the-stall").status, 302);
  ASSERT_TRUE(
      WaitFor([&] { return Logs().find("endpointID: after-the-stall") != std::string::npos; }));
  const std::string logs = Logs();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(logs, m, note));
  EXPECT_GT(std::stoull(m[1]), 0u);
  EXPECT_LT(static_cast<std::size_t>(m.position(0)), logs.find("endpointID: after-the-stall"));
  // The records of the stall's last requests were among those dropped.
  EXPECT_EQ(logs.find("endpointID: stall-1999 "), std::string::npos);
}

class GatewayE2ELongPaths : public GatewayE2E {
 protected:
  static constexpr std::size_t kRootLength = 235;  // the working folder: 240 characters
  fs::path Root() override {
    const std::size_t used = platform::FromFsPath(tmp_.Path()).size() + 1;
    return tmp_.Path() / std::string(kRootLength > used ? kRootLength - used : 1, 'r');
  }
  std::string LongDownloadFolder() {
    fs::path deep = root_;
    for (char c : std::string("ghij")) deep /= std::string(50, c);
    return platform::FromFsPath(deep / "dl");
  }
};

TEST_F(GatewayE2ELongPaths, APackageIsFetchedServedAndPurged) {
  ASSERT_GE(platform::FromFsPath(root_ / "db" / "gateway_db.db").size(), 248u);
  const std::string downloads = LongDownloadFolder();
  ASSERT_GT(downloads.size(), 400u);
  const std::string content = "long path package " + std::string(30000, 'l');
  const std::string sum = Sha256Hex(content);
  upstream_.Serve("/pkg/long.msi", {.body = content});
  const std::string url = upstream_.URL("/pkg/long.msi");
  auto cfg = BaseConfig();
  cfg["downloadPath"] = downloads;
  cfg["oldDownloadsToKeepInDays"] = "0";  // a purge removes what was not fetched within its second
  Start(WriteConfig(cfg));
  ASSERT_TRUE(WaitHealthy(port_));

  EXPECT_EQ(RequestPackage(port_, url, sum).status, 404);
  auto redirect = WaitRedirect(port_, url, sum);
  ASSERT_EQ(redirect.status, 302) << redirect.body;
  const std::string location = redirect.headers["Location"];
  auto file = Get(port_, location, {{"endpointID", "endpoint-1"}});
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, content);
  // The stored record names the file: it lies beyond MAX_PATH below the download folder.
  ASSERT_TRUE(WaitFor([&] { return StoredPackages()[sum] == "Downloaded"; }));

  // Purged by age once its second has passed: the file goes, the record says so.
  ASSERT_TRUE(WaitFor([&] {
    auto purge = Control("/purge");
    return purge && purge->Body.value_or("") == "DONE" &&
           Get(port_, location, {{"endpointID", "endpoint-1"}}).status == 404;
  }));
  EXPECT_TRUE(WaitFor(
      [&] { return Logs().find("File deleted saved at location: ") != std::string::npos; }));
  // The statistics walk the long folder without a failure and list no hosted package.
  auto stats = Control("/statistics");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->Body.value_or("").find(sum), std::string::npos) << *stats->Body;
  EXPECT_EQ(Logs().find("FailedToGetDownloadFolderSize"), std::string::npos);

  auto stop = Control("/shutdown");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(StoredPackages()[sum], "DoesNotExists");
}
