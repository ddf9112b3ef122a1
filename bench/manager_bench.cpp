// The download manager fetching many different packages at once from a local upstream, against
// fetching the same files with curl one by one.
//
//   bench_manager_bench [packages=1000] [KiB per package=64] [work-dir]
//
// The upstream runs in a child process so that the threads and memory measured are the
// manager's own. Reported: wall time of each way, and for the manager the peak number of threads
// and the peak resident memory of the process (sampled every 2 ms from /proc/self/status, and the
// kernel's high-water mark). Two manager runs: as built by the factory (purge passes follow the
// downloads) and with no purge passes, to show their share.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "inflight/registry.h"
#include "checksum/digest.h"
#include "downloader/http/http_service.h"
#include "downloadmanager/downloadmanager.h"
#include "downloadmanager/workers.h"
#include "purging/purging.h"
#include "servecount/queue.h"
#include "support/capture_log.h"
#include "support/upstream_server.h"

namespace {

namespace fs = std::filesystem;

// Package i: its number, then a byte pattern. The number makes every package, and so every
// checksum, different (packages of one checksum would form one download group).
std::string Content(int i, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t j = 0; j < size; ++j) s[j] = static_cast<char>((j * 131 + j / 997) & 0xff);
  const std::string id = "package " + std::to_string(i) + "\n";
  s.replace(0, std::min(id.size(), size), id, 0, std::min(id.size(), size));
  return s;
}

std::string Sha256(const std::string& s) {
  return checksum::digest::HexDigest(checksum::digest::Algorithm::kSHA256, s).value();
}

// Child process: "/<i>.bin" answers package i, from the shared local upstream.
[[noreturn]] void UpstreamChild(int portPipe, int packages, std::size_t size) {
  testsupport::UpstreamServer up;
  for (int i = 0; i < packages; ++i)
    up.Serve("/" + std::to_string(i) + ".bin", {.body = Content(i, size)});
  const int port = up.Port();
  if (write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
  close(portPipe);
  for (;;) pause();
}

long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

struct Sampler {
  std::atomic<bool> stop{false};
  long peakThreads = 0, peakRssKiB = 0;
  std::thread t{[this] {
    while (!stop) {
      peakThreads = std::max(peakThreads, StatusField("Threads"));
      peakRssKiB = std::max(peakRssKiB, StatusField("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }};
  void Stop() {
    stop = true;
    t.join();
  }
};

struct ManagerRun {
  double seconds = 0;
  long peakThreads = 0, peakRssKiB = 0, hwmKiB = 0;
  std::size_t hosted = 0;
};

ManagerRun RunManager(const std::string& base, const std::vector<std::string>& sums,
                      const fs::path& dir, bool purge) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto cfg = std::make_shared<config::Config>();
  cfg->DownloadPath = dir.string();
  cfg->DownloadRetry = 3;
  cfg->DownloadRetryDelayInSeconds = std::chrono::seconds(1);
  cfg->MaxAllowedSizeInMBInt = 20000;
  cfg->OldDownloadsToKeepInDaysInt = 40;
  // Only failures are written (to standard error): the manager logs several lines per download.
  auto log = std::make_shared<testsupport::CaptureLog>(
      testsupport::CaptureLog::Options{.level = logger::ERROR, .keep = false, .echo = stderr});
  auto cat = std::make_shared<cache::MemoryCatalogue>(
      log, cfg, [] { return std::shared_ptr<model::GatewayDb>(); });
  downloadmanager::Manager::Parts parts;
  parts.Logger = log;
  parts.Cfg = cfg;
  parts.Catalogue = cat;
  parts.Registry = inflight::NewRegistry(log);
  if (purge)
    parts.Purging = std::make_shared<purging::PackagePurger>(log, cfg, cat, parts.Registry);
  // A pool of the process's size for this run alone.
  fiber::WorkerPool pool(downloadmanager::DownloadWorkers());
  parts.Pool = &pool;
  servecount::Queue serves(servecount::kQueueCapacity);
  parts.Queue = &serves;
  parts.Downloader = downloader::http::New(downloader::http::PackageDownloadClientConfig(),
                                           webClient::kTLSClientType);
  auto m = std::make_shared<downloadmanager::Manager>(std::move(parts));

  cat->Init();  // as the run cycle does first
  Sampler sampler;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const std::string url = base + "/" + std::to_string(i) + ".bin";
    if (!m->StartDownload(url, sums[i], "SHA256", "bench", {}, false))
      std::fprintf(stderr, "download %zu not queued\n", i);
  }
  pool.WaitIdle(std::chrono::hours(1));
  ManagerRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sampler.Stop();
  r.peakThreads = sampler.peakThreads;
  r.peakRssKiB = sampler.peakRssKiB;
  r.hwmKiB = StatusField("VmHWM");
  r.hosted = cat->GetAllHostedPackages().value_or(std::vector<gateway::PackageDetails>{}).size();
  // What went wrong, when something did.
  std::map<std::string, int> failures;
  for (const auto& p :
       cat->GetAllBlacklistedPackages().value_or(std::vector<gateway::PackageDetails>{})) {
    failures[p.ErrorCode + ": " + p.ErrorMessage.substr(0, 120)]++;
  }
  const auto stuck = cat->GetStaleDownloadingPackages(util::Now() + std::chrono::hours(1));
  if (stuck && !stuck->empty()) std::fprintf(stderr, "still downloading: %zu\n", stuck->size());
  for (const auto& [what, n] : failures)
    std::fprintf(stderr, "blacklisted %d x %s\n", n, what.c_str());
  return r;
}

double RunCurl(const std::string& base, std::size_t count, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string url = base + "/" + std::to_string(i) + ".bin";
    const std::string out = (dir / (std::to_string(i) + ".bin")).string();
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "-f", "-o", out.c_str(), url.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::cerr << "curl failed for " << url << "\n";
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1000;
  const std::size_t size = (argc > 2 ? std::stoul(argv[2]) : 64) * 1024;
  const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "manager-bench";

  // The upstream is forked before this process starts any thread.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t upstream = fork();
  if (upstream == 0) {
    close(fds[0]);
    UpstreamChild(fds[1], static_cast<int>(count), size);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
  close(fds[0]);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::vector<std::string> sums;
  for (std::size_t i = 0; i < count; ++i)
    sums.push_back(Sha256(Content(static_cast<int>(i), size)));
  const long baseThreads = StatusField("Threads"), baseRss = StatusField("VmRSS");

  const double curlSeconds = RunCurl(base, count, work / "curl");
  const ManagerRun noPurge = RunManager(base, sums, work / "dl-nopurge", /*purge=*/false);
  const ManagerRun full = RunManager(base, sums, work / "dl", /*purge=*/true);

  std::printf(
      "%zu packages of %zu KiB from a local upstream (baseline: %ld threads, %ld KiB resident)\n",
      count, size / 1024, baseThreads, baseRss);
  std::printf("%-44s %9s %8s %12s %12s %7s\n", "case", "total s", "pkg/s", "peak threads",
              "peak RSS KiB", "hosted");
  std::printf("%-44s %9.2f %8.0f %12s %12s %7s\n", "curl -s -o, one at a time (no verification)",
              curlSeconds, static_cast<double>(count) / curlSeconds, "-", "-", "-");
  for (const auto& [name, r] :
       {std::pair<const char*, const ManagerRun&>{"manager, all at once, SHA256 verified", full},
        {"  same with no purge passes", noPurge}}) {
    std::printf("%-44s %9.2f %8.0f %12ld %12ld %7zu\n", name, r.seconds,
                static_cast<double>(count) / r.seconds, r.peakThreads, r.peakRssKiB, r.hosted);
  }
  std::printf("process high-water mark of resident memory: %ld KiB\n", full.hwmKiB);

  kill(upstream, SIGKILL);
  waitpid(upstream, nullptr, 0);
  fs::remove_all(work);
  return full.hosted == count && noPurge.hosted == count ? 0 : 1;
}
