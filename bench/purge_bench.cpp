// Housekeeping over many records of one content: one package asked for under many signed URLs
// (a record per URL, all naming one file), past the retention, removed by the purge request; and
// as many downloads of one content that never finished, removed by the stale pass.
//
//   bench_purge_bench [records=16000] [work-dir]
//
// Reported: the wall time of the purge and of the stale pass, and that every record was marked.
// The catalogue is the gateway's in-memory one (no database behind it); log records are discarded,
// so the figures are those of the passes themselves.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cache/cache.h"
#include "cleanup/cleanup.h"
#include "platform/platform.h"
#include "purging/purging.h"
#include "utils/layout.h"

namespace {

namespace fs = std::filesystem;
using gateway::PackageDetails;
using Clock = std::chrono::steady_clock;

void AddRecords(cache::MemoryCatalogue& cat, const std::string& dl, std::size_t n,
                const std::string& name, const std::string& status, std::chrono::hours age) {
  const std::string sum =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd" + name.substr(0, 2);
  const std::string dir = utils::PackageDir(dl, "SHA256", sum);
  fs::create_directories(dir);
  std::ofstream(platform::JoinPath(dir, name)) << "one package, many URLs";
  for (std::size_t i = 0; i < n; ++i) {
    PackageDetails p;
    p.Checksum = sum;
    p.HashAlgorithm = "SHA256";
    p.RequestedURL =
        "https://cdn.example/" + name + "?Expires=1767225600&Signature=" + std::to_string(i * 7919);
    p.Filename = status == "Downloaded" ? name : "";
    p.FileLocation =
        platform::JoinPath(dir, name + "?Expires=1767225600&Signature=" + std::to_string(i * 7919));
    p.DownloadPath = dl;
    p.Status = status;
    p.DownloadTimeStampUTC = util::Now() - age;
    p.LastAccessedTimeStampUTC = p.DownloadTimeStampUTC;
    if (auto err = cat.AddPackageRecord(p, {})) {
      std::fprintf(stderr, "add: %s\n", err.Text().c_str());
      std::exit(1);
    }
  }
}

std::size_t Marked(cache::MemoryCatalogue& cat) {
  std::size_t n = 0;
  for (const auto& p : cat.GetAllDeletedPackages().value())
    n += p.Status == "DoesNotExists" ? 1 : 0;
  return n;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 16000;
  const fs::path work =
      argc > 2 ? fs::path(argv[2])
               : fs::temp_directory_path() /
                     ("purge-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::remove_all(work);
  auto cfg = std::make_shared<config::Config>();
  cfg->DownloadPath = (work / "dl").string();
  cfg->OldDownloadsToKeepInDaysInt = 40;
  cfg->MaxAllowedSizeInMBInt = 20000;
  fs::create_directories(cfg->DownloadPath);
  {
    auto cat = std::make_shared<cache::MemoryCatalogue>(
        nullptr, cfg, [] { return std::shared_ptr<model::GatewayDb>(); });
    (void)cat->Init();
    AddRecords(*cat, cfg->DownloadPath, n, "signed.msi", "Downloaded", std::chrono::hours(41 * 24));
    purging::PackagePurger purger(nullptr, cfg, cat);
    const auto t0 = Clock::now();
    (void)purger.CleanUp();
    const auto took = Clock::now() - t0;
    std::printf("purge request, %zu records of one content: %.3f s, %zu marked\n", n, Seconds(took),
                Marked(*cat));
  }
  {
    auto cat = std::make_shared<cache::MemoryCatalogue>(
        nullptr, cfg, [] { return std::shared_ptr<model::GatewayDb>(); });
    (void)cat->Init();
    AddRecords(*cat, cfg->DownloadPath, n, "stuck.msi", "Downloading", std::chrono::hours(1));
    auto purger = std::make_shared<purging::PackagePurger>(nullptr, cfg, cat);
    cleanup::StaleDownloadCleanup stale(nullptr, cfg, cat, purger);
    const auto t0 = Clock::now();
    (void)stale.cleanStaleDownloads();
    const auto took = Clock::now() - t0;
    std::printf("stale pass, %zu stuck downloads of one content: %.3f s, %zu marked\n", n,
                Seconds(took), Marked(*cat));
  }
  fs::remove_all(work);
  return 0;
}
