// soak: runs the real gateway for a while under many endpoints, a misbehaving upstream, control
// requests and crashes, and checks at every restart and at the end that it kept its promises.
//
//   soak --gateway <binary> [--seconds 120] [--seed 1] [--endpoints 100] [--packages 120]
//        [--restarts 3] [--dir <work folder>] [--keep]
//
// Restarts alternate: the first is a SIGKILL (TerminateProcess on Windows), then an interrupt,
// then a kill again, and so on; they fall between a fifth and three quarters of the run, so that
// the last life of the gateway has time to warm up and settle. Prints what it did and every broken
// invariant with the package or endpoint it concerns; exits 1 when one broke, 2 on bad usage.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <boost/asio.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "namedpipes/pipe_transport.h"
#include "platform/process.h"
#include "utils/layout.h"
#include "support/agent_stand_in.h"
#include "endpoints.h"
#include "plan.h"
#include "upstream.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using soak::Clock;

struct Options {
  std::string gateway;
  int seconds = 120;
  std::uint64_t seed = 1;
  int endpoints = 100;
  int packages = 120;
  int restarts = 3;
  std::string dir;
  bool keep = false;
};

constexpr int kSyncSeconds = 10;  // the catalogue's sync period in the run's configuration

std::vector<std::string> violations;
void Violation(const std::string& what) {
  std::cout << "  BROKEN: " << what << std::endl;
  violations.push_back(what);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return soak::Sha256Hex(std::string(std::istreambuf_iterator<char>(in), {}));
}

struct Row {
  std::string checksum, status, url;
  std::int64_t size = 0;
  bool deleted = false;
  std::string file{};  // the file the record stands for (its key, or its file name in its folder)
};

// The stored catalogue: file location -> row. Opened for writing, as the gateway opens it: a write
// that a kill cut short left a journal behind that only a writer can roll back, and a reader that
// cannot would see no rows at all.
errors::Result<std::map<std::string, Row>> ReadCatalogue(const fs::path& db) {
  std::map<std::string, Row> rows;
  sqlite3* h = nullptr;
  auto failed = [&](const std::string& what) {
    const std::string text = what + ": " + (h ? sqlite3_errmsg(h) : "out of memory");
    sqlite3_close(h);
    return errors::Fail(errors::Error::New("read " + db.string() + ": " + text));
  };
  if (sqlite3_open_v2(db.string().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return failed("open");
  sqlite3_busy_timeout(h, 10000);
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT file_location, checksum, status, requested_url, file_size_in_bytes, deleted, "
      "filename, download_path, hash_algorithm "
      "FROM package_details";
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) return failed("prepare");
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = [&](int i) {
      auto p = sqlite3_column_text(st, i);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    Row r{text(1), text(2), text(3), sqlite3_column_int64(st, 4), sqlite3_column_int(st, 5) != 0};
    r.file = fs::path(utils::PackageFilePath(text(0), text(6), text(7), text(8), r.checksum))
                 .lexically_normal()
                 .string();
    rows[fs::path(text(0)).lexically_normal().string()] = r;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return failed("step");
  sqlite3_close(h);
  return rows;
}

class Run {
 public:
  explicit Run(Options o)
      : o_(std::move(o)), plan_(soak::MakePlan(o_.seed, o_.packages)), upstream_(plan_) {
    root_ = o_.dir.empty() ? fs::temp_directory_path() /
                                 ("gateway-soak-" + std::to_string(platform::CurrentProcessId()))
                           : fs::absolute(o_.dir);
    fs::remove_all(root_);
    for (const char* d : {"work", "db", "download", "pipes"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "pipes",
                    fs::perms::owner_all);  // the gateway takes no pipe folder others may enter
#ifndef _WIN32
    (void)platform::SetEnv(namedpipes::kPipeDirEnv, (root_ / "pipes").string());
#endif
    // A sanitizer build of the gateway keeps freed memory aside to catch late uses; a smaller
    // reserve keeps its resident size comparable from warm-up to the end.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    (void)platform::SetEnv("ASAN_OPTIONS", asanOptions + "quarantine_size_mb=64");
    const std::string id = std::to_string(platform::CurrentProcessId());
    toPlugin_ = R"(\\.\pipe\CoreToGateway-soak-)" + id;
    const std::string fromPlugin = R"(\\.\pipe\GatewayToCore-soak-)" + id;
    logging_ = R"(\\.\pipe\logger-soak-)" + id;
    errors_ = fromPlugin;
    agent_ = std::make_unique<testsupport::AgentStandIn>(testsupport::AgentStandIn::Options{
        .loggingPipe = logging_,
        .errorPipe = errors_,
        .onLogLine = [this](std::string_view line) { faults_.See(line); },
        .keepLogs = false});
    if (!agent_->Listening()) throw std::runtime_error("cannot serve the agent's pipes");
    port_ = FreePort();
    WriteConfig();
  }
  ~Run() {
    if (pid_ > 0) {
      (void)platform::KillProcess(pid_);
      (void)platform::WaitProcess(pid_);
    }
    if (!o_.keep) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  int Go();

 private:
  static int FreePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
  void WriteConfig() {
    // The example configuration's settings, with a local upstream allowed.
    Json cfg = {
        {"pluginPath",
         {{"shutdown", "/shutdown"},
          {"reloadConfig", "/reload"},
          {"statistics", "/statistics"},
          {"purging", "/purge"}}},
        {"agentPath", {{"data", "/data"}}},
        {"brokerPath", {{"brokerErrorsPath", "errors"}, {"brokerStatisticsPath", "stats"}}},
        {"logLevel", "INFO"},
        {"downloadPath", (root_ / "download").string()},
        {"hostname", "127.0.0.1"},
        {"port", port_},
        {"downloadRetry", 3},
        {"downloadRetryDelayInSeconds", 20},
        {"maxConcurrentRequests", 1000},
        {"oldDownloadsToKeepInDays", "40"},
        {"maxAllowedSizeInMB", "20000"},
        {"dBSyncTimeInSeconds", kSyncSeconds},
        {"primaryHeaders",
         {"url", "checksumType", "checksumValue", "endpointID", "hostName", "forceDownload"}},
        {"DefaultChecksumAlgo", "SHA256"},
        {"allowLocalUpstreams", true}};
    config_ = (root_ / "cfg.json").string();
    std::ofstream(config_) << cfg.dump(2);
  }

  bool Start();
  bool Healthy();
  void Restart(bool kill);
  void Sample();
  void Statistics();
  void CheckDisk(const std::string& when, bool final,
                 std::optional<std::chrono::system_clock::time_point> killedAt);
  void CheckFetches();
  void CheckStatistics();
  void Report(Clock::duration took);

  Options o_;
  soak::Plan plan_;
  soak::Upstream upstream_;
  fs::path root_;
  std::string config_, toPlugin_, logging_, errors_;
  int port_ = 0;
  platform::ProcessId pid_ = -1;
  // Log records that tell of a fault caught inside the gateway: their count and the first few.
  struct FaultLines {
    void See(std::string_view line) {
      if (line.find("panic") == std::string_view::npos) return;
      ++count;
      std::lock_guard lock(mu);
      if (first.size() < 20) first.emplace_back(line.substr(0, 600));
    }
    std::vector<std::string> First() {
      std::lock_guard lock(mu);
      return first;
    }
    std::atomic<std::uint64_t> count{0};
    std::mutex mu;
    std::vector<std::string> first;
  } faults_;
  std::unique_ptr<testsupport::AgentStandIn> agent_;
  std::unique_ptr<soak::Endpoints> endpoints_;

  // Moments at which the gateway went down or restarted its service; work that straddles one may
  // be lost or counted without being delivered.
  struct Event {
    Clock::time_point at;
    std::string kind;
  };
  std::vector<Event> events_;
  std::map<std::string, std::int64_t> reported_;  // statistics bytes by endpoint
  std::map<std::string, std::uint64_t> controls_;
  int kills_ = 0, interrupts_ = 0;

  struct Footprint {
    int threads = 0, handles = 0;
    std::int64_t rss = 0;
  };
  Footprint Measure() const {
    Footprint u;
    u.threads = platform::ProcessThreadCount(pid_).value_or(0);
    u.handles = platform::ProcessHandleCount(pid_).value_or(0);
    u.rss = platform::ProcessResidentBytes(pid_).value_or(0);
    return u;
  }
  Footprint peak_, warm_;
  bool warmTaken_ = false;
  Clock::time_point startedAt_;
};

bool Run::Healthy() { return soak::GetStatus(port_, "/health", 10s) == 200; }

bool Run::Start() {
  const fs::path here = fs::current_path();
  fs::current_path(root_ / "work");  // the gateway keeps its database in ../db
  auto pid = platform::SpawnProcess(
      o_.gateway,
      {o_.gateway, config_, (root_ / "gateway.log").string(), toPlugin_, errors_, logging_});
  fs::current_path(here);
  if (!pid) {
    Violation("the gateway could not be started: " + pid.error().Text());
    return false;
  }
  pid_ = *pid;
  startedAt_ = Clock::now();
  warmTaken_ = false;
  for (int i = 0; i < 600; ++i) {
    if (Healthy()) return true;
    if (platform::WaitProcess(pid_, 100ms)) {
      Violation("the gateway ended while starting");
      pid_ = -1;
      return false;
    }
  }
  Violation("the gateway did not answer /health within a minute of its start");
  return false;
}

void Run::Restart(bool kill) {
  std::cout << (kill ? "kill" : "interrupt") << " at " << Seconds(Clock::now() - startedAt_)
            << " s of this life" << std::endl;
  const auto wall = std::chrono::system_clock::now();
  events_.push_back({Clock::now(), kill ? "kill" : "interrupt"});
  if (kill) {
    (void)platform::KillProcess(pid_);
    ++kills_;
  } else {
    (void)platform::SignalProcess(pid_);
    ++interrupts_;
  }
  auto code = platform::WaitProcess(pid_, 60s);
  if (!code) {
    Violation("the gateway did not end within a minute of an interrupt");
    (void)platform::KillProcess(pid_);
    (void)platform::WaitProcess(pid_);
  } else if (!kill && *code != 0) {
    Violation("the gateway ended with code " + std::to_string(*code) + " after an interrupt");
  }
  pid_ = -1;
  CheckDisk(kill ? "after a kill" : "after an interrupt", false,
            kill ? std::optional(wall) : std::nullopt);
  Start();
}

void Run::Sample() {
  if (pid_ <= 0) return;
  const Footprint u = Measure();
  peak_.threads = std::max(peak_.threads, u.threads);
  peak_.handles = std::max(peak_.handles, u.handles);
  peak_.rss = std::max(peak_.rss, u.rss);
  if (!warmTaken_ && Clock::now() - startedAt_ > 20s) {
    warm_ = u;
    warmTaken_ = true;
  }
}

void Run::Statistics() {
  auto r = testsupport::AgentStandIn::Control(toPlugin_, "/statistics", "soak");
  ++controls_["statistics"];
  if (!r || r->Status != 200) {
    Violation("a statistics request got no answer");
    return;
  }
  auto body = Json::parse(r->Body.value_or("{}"), nullptr, false);
  if (body.is_discarded()) {
    Violation("a statistics answer is not JSON: " + r->Body.value_or(""));
    return;
  }
  if (!body.contains("clientStats")) return;
  for (const auto& c : body["clientStats"]) {
    auto s = Json::parse(c.value("statistics", std::string("{}")), nullptr, false);
    if (s.is_discarded()) {
      Violation("statistics of " + c.value("endpointID", std::string()) + " are not JSON");
      continue;
    }
    reported_[c.value("endpointID", std::string())] += s.value("totalBytesServed", std::int64_t{0});
  }
}

// Every "Downloaded" record names a file with its size and checksum; every file in the download
// folder belongs to a record, except temporary files and what downloads in flight left. After a
// kill the stored catalogue may lag the files by a sync period: files younger than that are in
// flight.
void Run::CheckDisk(const std::string& when, bool final,
                    std::optional<std::chrono::system_clock::time_point> killedAt) {
  auto read = ReadCatalogue(root_ / "db" / "gateway_db.db");
  if (!read) {
    Violation(when + ": the stored catalogue cannot be read: " + read.error().Text());
    return;
  }
  const auto& rows = *read;
  int downloaded = 0, checked = 0;
  std::set<std::string> inFlightDirs, named;
  std::map<std::string, std::string> sums;  // file -> its SHA-256
  for (const auto& [location, row] : rows) {
    const int id = [&] {
      const std::string path = row.url.substr(0, row.url.find('?'));
      for (const auto& p : plan_.packages) {
        if (path.ends_with(p.path)) return p.id;
      }
      return -1;
    }();
    if (row.status == "Downloading" || (row.status == "Downloaded" && !row.deleted))
      named.insert(row.file);
    if (row.status == "Downloading") inFlightDirs.insert(fs::path(location).parent_path().string());
    if (row.status != "Downloaded" || row.deleted) continue;
    ++downloaded;
    if (id >= 0 && plan_.packages[static_cast<std::size_t>(id)].kind == soak::Kind::kAlwaysFails) {
      Violation(when + ": package " + std::to_string(id) +
                ", whose upstream always fails, is \"Downloaded\"");
    }
    std::error_code ec;
    const auto size = fs::file_size(row.file, ec);
    if (ec) {
      Violation(when + ": \"Downloaded\" record without its file: " + location);
      continue;
    }
    if (static_cast<std::int64_t>(size) != row.size) {
      Violation(when + ": " + row.file + " holds " + std::to_string(size) +
                " bytes, its record says " + std::to_string(row.size));
      continue;
    }
    ++checked;
    // Many records (one per signed URL) name one file: each file is read once.
    auto [sum, fresh] = sums.try_emplace(row.file);
    if (fresh) sum->second = Sha256OfFile(row.file);
    if (sum->second != row.checksum)
      Violation(when + ": " + row.file + " does not have the checksum of its record");
  }
  int files = 0, temporary = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_ / "download", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    ++files;
    const std::string path = it->path().lexically_normal().string();
    const std::string dir = it->path().parent_path().lexically_normal().string();
    if (utils::IsTemporaryName(it->path().filename().string())) {
      ++temporary;
      if (final && !inFlightDirs.count(dir))
        Violation(when + ": temporary file left without a download: " + path);
      continue;
    }
    if (named.count(path)) continue;
    auto row = rows.find(path);
    if (killedAt) {
      const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(it->path()));
      if (written + std::chrono::seconds(kSyncSeconds + 3) >= *killedAt)
        continue;  // after the last sync
    }
    Violation(when + ": file without a record: " + path +
              (row == rows.end() ? "" : " (record: " + row->second.status + ")"));
  }
  std::cout << when << ": " << rows.size() << " records, " << downloaded << " \"Downloaded\" ("
            << checked << " files verified), " << files << " files (" << temporary << " temporary)"
            << std::endl;
}

// A content is fetched whole once, whatever its URLs and however often the gateway restarts: the
// files it holds are recovered from its disk. A content asked for with "forceDownload" may be
// fetched again, and so may one whose fetch had just ended when the gateway was stopped (its bytes
// received, not yet verified and kept).
void Run::CheckFetches() {
  std::map<int, std::vector<soak::Upstream::Fetch>> byContent;
  std::set<int> forced;
  for (const auto& [id, fetches] : upstream_.GoodFetches()) {
    const auto& p = plan_.packages[static_cast<std::size_t>(id)];
    if (p.forced) forced.insert(p.content);
    auto& all = byContent[p.content];
    all.insert(all.end(), fetches.begin(), fetches.end());
  }
  for (auto& [content, fetches] : byContent) {
    if (forced.count(content)) continue;
    std::sort(fetches.begin(), fetches.end(),
              [](const auto& a, const auto& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < fetches.size(); ++i) {
      const auto& before = fetches[i - 1];
      const bool cut = std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
        return e.kind != "reload" && e.at >= before.end - 1s && e.at <= before.end + 2s &&
               e.at <= fetches[i].begin;
      });
      if (!cut) {
        Violation("content " + std::to_string(content) + " fetched whole again " +
                  std::to_string(Seconds(fetches[i].begin - before.end)) +
                  " s after a complete fetch");
      }
    }
  }
}

// Bytes reported per endpoint equal the bytes announced to it, except for file requests that
// straddled a restart of the gateway or of its service. A file's bytes are counted when its answer
// starts and written to the database in batches that wait their turn for it (one unit of work at
// a time), so a kill may lose the count of a file that ended a few seconds before it.
void Run::CheckStatistics() {
  int exact = 0, within = 0;
  for (const auto& log : endpoints_->Logs()) {
    std::int64_t tolerance = 0;
    for (const auto& f : log.files) {
      const bool straddles = std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
        return f.sent <= e.at + 1s && f.done >= e.at - 5s;
      });
      if (straddles || !f.answered) tolerance += f.size;
    }
    const std::int64_t reported = reported_.count(log.id) ? reported_[log.id] : 0;
    const std::int64_t diff = reported - log.bytesAnnounced;
    if (diff == 0) {
      ++exact;
    } else if (std::abs(diff) <= tolerance) {
      ++within;
    } else {
      Violation("statistics of " + log.id + ": " + std::to_string(reported) + " bytes reported, " +
                std::to_string(log.bytesAnnounced) +
                " announced to it (in flight at restarts or unanswered: " +
                std::to_string(tolerance) + ")");
    }
  }
  std::cout << "statistics: " << exact << " endpoints exact, " << within
            << " within what was in flight at a restart" << std::endl;
}

int Run::Go() {
  const auto begin = Clock::now();
  std::cout << "soak: " << o_.seconds << " s, seed " << o_.seed << ", " << o_.endpoints
            << " endpoints, " << plan_.packages.size() << " packages (" << plan_.contents.size()
            << " contents), " << o_.restarts << " restarts, in " << root_.string() << std::endl;
  if (!Start()) return 1;
  endpoints_ = std::make_unique<soak::Endpoints>(
      plan_, soak::Endpoints::Options{.count = o_.endpoints,
                                      .gatewayPort = port_,
                                      .upstreamPort = upstream_.Port(),
                                      .seed = o_.seed});

  std::mt19937_64 rng(o_.seed ^ 0x5eed);
  auto after = [&](int fromS, int toS) {
    return Clock::now() +
           std::chrono::milliseconds(
               1000 * fromS +
               static_cast<int>(rng() % static_cast<std::uint64_t>(1000 * (toS - fromS) + 1)));
  };
  const auto end = begin + std::chrono::seconds(o_.seconds);
  std::vector<Clock::time_point> restarts;
  for (int i = 0; i < o_.restarts; ++i) {
    const double at = 0.2 + 0.55 * (i + 0.5) / o_.restarts;
    restarts.push_back(
        begin + std::chrono::milliseconds(static_cast<std::int64_t>(1000.0 * o_.seconds * at)));
  }
  auto nextStats = after(3, 8), nextPurge = after(8, 20), nextReload = after(15, 35);
  std::size_t nextRestart = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    if (pid_ <= 0) break;  // it could not be started again: reported already
    Sample();
    if (auto code = platform::WaitProcess(pid_, 0ms)) {
      Violation("the gateway ended by itself with code " + std::to_string(*code));
      events_.push_back({Clock::now(), "crash"});
      pid_ = -1;
      CheckDisk("after a crash", false, std::chrono::system_clock::now());
      if (!Start()) break;
      continue;
    }
    const auto now = Clock::now();
    if (nextRestart < restarts.size() && now >= restarts[nextRestart]) {
      Restart(nextRestart % 2 == 0);
      ++nextRestart;
      continue;
    }
    if (now >= nextStats) {
      Statistics();
      nextStats = after(3, 8);
    }
    if (now >= nextPurge) {
      auto r = testsupport::AgentStandIn::Control(toPlugin_, "/purge", "soak");
      ++controls_["purge"];
      if (!r || r->Body.value_or("") != "DONE")
        Violation("a purge request was not answered \"DONE\"");
      nextPurge = after(8, 20);
    }
    if (now >= nextReload) {
      events_.push_back({Clock::now(), "reload"});
      auto r = testsupport::AgentStandIn::Control(toPlugin_, "/reload", "soak");
      ++controls_["reload"];
      if (!r || r->Body.value_or("") != "RELOADED")
        Violation("a reload request was not answered \"RELOADED\"");
      for (int i = 0; i < 300 && !Healthy(); ++i) std::this_thread::sleep_for(100ms);
      events_.push_back({Clock::now(), "reload"});
      nextReload = after(15, 35);
    }
  }
  std::cout << "load stopped at " << Seconds(Clock::now() - begin) << " s" << std::endl;
  endpoints_->Stop();
  // Let the downloads under way finish (or use up their attempts) before the final checks.
  const auto settleEnd = Clock::now() + 90s;
  while (Clock::now() < settleEnd) {
    const auto rows = ReadCatalogue(root_ / "db" / "gateway_db.db");
    if (rows && std::none_of(rows->begin(), rows->end(),
                             [](const auto& r) { return r.second.status == "Downloading"; }))
      break;
    std::this_thread::sleep_for(2s);
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSyncSeconds + 1));  // one more sync
  Footprint idle;
  if (pid_ > 0) {
    idle = Measure();
    if (warmTaken_) {
      if (idle.threads > warm_.threads + 8) {
        Violation("threads: " + std::to_string(idle.threads) + " at the end, " +
                  std::to_string(warm_.threads) + " after warm-up");
      }
      if (idle.handles > warm_.handles + 16) {
        Violation("file descriptors: " + std::to_string(idle.handles) + " at the end, " +
                  std::to_string(warm_.handles) + " after warm-up");
      }
      if (idle.rss > warm_.rss * 3 / 2 + (64 << 20)) {
        Violation("resident memory: " + std::to_string(idle.rss >> 20) + " MiB at the end, " +
                  std::to_string(warm_.rss >> 20) + " MiB after warm-up");
      }
    }
    Statistics();
    auto stop = testsupport::AgentStandIn::Control(toPlugin_, "/shutdown", "soak");
    if (!stop || stop->Body.value_or("") != "STOP NOW")
      Violation("the shutdown request was not answered \"STOP NOW\"");
    auto code = platform::WaitProcess(pid_, 60s);
    if (!code || *code != 0)
      Violation("the gateway did not end with code 0 after the shutdown request");
    if (!code) (void)platform::KillProcess(pid_);
    pid_ = -1;
  }
  upstream_.Stop();
  CheckDisk("at the end", true, std::nullopt);
  CheckFetches();
  CheckStatistics();
  for (const auto& v : endpoints_->Violations()) Violation(v);
  if (faults_.count > 0) {
    Violation(std::to_string(faults_.count) + " log records of faults caught inside the gateway");
    for (const auto& f : faults_.First()) std::cout << "    " << f << std::endl;
  }
  std::cout << "resources: after warm-up " << warm_.threads << " threads, " << warm_.handles
            << " descriptors, " << (warm_.rss >> 20) << " MiB; at the end " << idle.threads << ", "
            << idle.handles << ", " << (idle.rss >> 20) << " MiB; peak " << peak_.threads << ", "
            << peak_.handles << ", " << (peak_.rss >> 20) << " MiB" << std::endl;
  Report(Clock::now() - begin);
  return violations.empty() ? 0 : 1;
}

void Run::Report(Clock::duration took) {
  std::cout << "\n== soak report (" << Seconds(took) << " s)\n";
  std::cout << "endpoints:\n";
  for (const auto& [k, v] : endpoints_->Counts()) std::cout << "  " << k << ": " << v << "\n";
  std::cout << "  slowest answer: " << Seconds(endpoints_->SlowestAnswer()) << " s\n";
  std::cout << "upstream: " << upstream_.Requests() << " requests; faults injected:\n";
  std::uint64_t faults = 0;
  for (const auto& [k, v] : upstream_.FaultsInjected()) {
    std::cout << "  " << k << ": " << v << "\n";
    faults += v;
  }
  std::uint64_t good = 0;
  for (const auto& [id, f] : upstream_.GoodFetches()) good += f.size();
  std::cout << "  (" << faults << " in all; " << good << " complete fetches, "
            << upstream_.ResumedFetches()
            << " fetches cut short completed with the rest of the file)\n";
  std::cout << "control: ";
  for (const auto& [k, v] : controls_) std::cout << k << " " << v << ", ";
  std::cout << "restarts: " << kills_ << " kills, " << interrupts_ << " interrupts\n";
  std::cout << "gateway: " << agent_->LogLines() << " log records, " << agent_->Reports().size()
            << " error reports\n";
  std::cout << "invariants: "
            << (violations.empty() ? "all held" : std::to_string(violations.size()) + " broken")
            << std::endl;
  for (const auto& v : violations) std::cout << "  - " << v << "\n";
  std::cout.flush();
}

int Usage() {
  std::cerr << "usage: soak --gateway <binary> [--seconds N] [--seed N] [--endpoints N] "
               "[--packages N] [--restarts N] "
               "[--dir <folder>] [--keep]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    try {
      if (a == "--gateway")
        o.gateway = value();
      else if (a == "--seconds")
        o.seconds = std::stoi(value());
      else if (a == "--seed")
        o.seed = std::stoull(value());
      else if (a == "--endpoints")
        o.endpoints = std::stoi(value());
      else if (a == "--packages")
        o.packages = std::stoi(value());
      else if (a == "--restarts")
        o.restarts = std::stoi(value());
      else if (a == "--dir")
        o.dir = value();
      else if (a == "--keep")
        o.keep = true;
      else
        return Usage();
    } catch (const std::exception&) {
      return Usage();
    }
  }
  if (o.gateway.empty() || o.seconds <= 0 || o.endpoints <= 0 || o.packages <= 0 || o.restarts < 0)
    return Usage();
  o.gateway = fs::absolute(o.gateway).string();
  Run run(o);
  return run.Go();
}
