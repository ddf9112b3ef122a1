// Runs the download service on a loopback port with an in-memory catalogue that hosts one package,
// for load tests with an HTTP benchmarking tool (see scripts/bench-service.sh).
//
//   bench_service_bench <port> <download dir> <hosted file>
//
// "/download/" answers 302 to "/file/<hosted file>"; "/file/..." serves the download directory.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "checksum/default_service.h"
#include "platform/platform.h"
#include "server/server.h"
#include "support/capture_log.h"

namespace {

// Stands in for the real download manager so that a load test measures the request path alone: a
// lookup finds the package hosted and nothing is ever fetched. The only member is set in the
// constructor and just read afterwards, so concurrent requests need no lock here.
class HostedCatalogue final : public model::DownloadManager {
 public:
  explicit HostedCatalogue(std::string file) : file_(std::move(file)) {}
  void BlacklistPackage(const downloader::Response&, const std::string&, const std::string&,
                        const std::string&, std::int64_t) override {}
  void Download(const std::string&, const std::string&, const std::string&, const std::string&,
                const model::HeaderMap&) override {}
  bool StartDownload(const std::string&, const std::string&, const std::string&, const std::string&,
                     model::HeaderMap, bool) override {
    // Reports success though no download is started or recorded.
    return true;
  }
  bool JoinDownload(const std::string&, const std::string&, const std::string&, const std::string&,
                    model::HeaderMap, bool) override {
    return false;
  }
  std::string ServeHostedContent(const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
    return {};
  }
  bool IsExistsInCache(const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  model::PackageLookup LookUpPackage(const std::string&, const std::string&, const std::string&,
                                     const std::string&) override {
    // The arguments are ignored, so whatever URL or checksum is asked for leads to the same path:
    // with "a.msi" as the hosted file the result is "/file/a.msi". The name is joined as given,
    // without escaping.
    return {model::PackageState::Hosted, "/file/" + file_};
  }
  void ResumeDownloads() override {}
  void UpdatePackageServeCount(servecount::Queue&, const contextutil::Context&) override {}

 private:
  std::string file_;
};

// Keeps the served byte totals in memory, with one map entry per endpoint, so its size follows the
// number of distinct endpoints and not the number of requests.
class MemoryStats final : public server::ClientStatisticsSink {
 public:
  std::vector<std::pair<std::string, errors::Error>> ApplyClientStatisticsBatch(
      const std::vector<server::ClientStatisticsDelta>& deltas) override {
    // Held for the whole batch, so two batches applied at once cannot interleave or corrupt the
    // map.
    std::lock_guard lock(m_);
    // A new endpoint starts from zero: deltas of 100 and 50 bytes for one endpoint leave 150.
    for (const auto& d : deltas) bytes_[d.EndpointId] += d.BytesServed;
    return {};
  }

 private:
  std::mutex m_;
  std::map<std::string, std::int64_t> bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <download dir> <hosted file>\n", argv[0]);
    return 2;
  }
  config::Config cfg;
  cfg.Hostname = "127.0.0.1";
  cfg.Port = std::atoll(argv[1]);
  cfg.DownloadPath = argv[2];
  cfg.MaxConcurrentRequests = 1000000000;  // the limiter runs, but never refuses the load generator
  cfg.MaxAllowedSizeInMBInt = 20000;

  // Only failures are written: the figures are about the service, not about the log writer.
  auto log = std::make_shared<testsupport::CaptureLog>(
      testsupport::CaptureLog::Options{.level = logger::ERROR, .keep = false, .echo = stderr});
  auto stats = std::make_shared<server::ClientStatsWriter>(log);
  stats->Bind(std::make_shared<MemoryStats>());
  server::HTTPServerParts parts;
  // The server gets its own copy of the settings, so a field of cfg changed after this line would
  // have no effect on it.
  parts.config = std::make_shared<config::Config>(cfg);
  parts.log = log;
  parts.manager = std::make_shared<HostedCatalogue>(argv[3]);
  parts.checksums = checksum::GetService("MD5");
  parts.statsWriter = stats;
  auto srv = std::make_shared<server::HTTPServer>(std::move(parts));

  auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
  // An interrupt cancels ctx, which is the context the server is started with below.
  auto stop = platform::NotifyInterrupt(cancel);
  // Waits on a separate thread because the main thread goes on into StartHTTPServer. The 30 second
  // limit lets the join below return even if the port never opens.
  std::thread waiter([&] {
    if (srv->WaitListening(std::chrono::seconds(30)))
      std::fprintf(stderr, "listening on %s\n", argv[1]);
  });
  srv->StartHTTPServer(ctx);
  waiter.join();
  stop();
  // Closed only after StartHTTPServer has returned, since the server was handed this writer.
  stats->Close();
  return 0;
}
