// Catalogue figures at 100,000 and 1,000,000 records: add and update rates, list query times, one
// full sync to SQLite, the load back from SQLite, and resident memory.
//   bench_catalogue_bench [records...]   (default: 100000 1000000)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "dal/gatewaydb.h"
#include "textfmt/textfmt.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Resident memory in MiB (Linux /proc; 0 elsewhere).
double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::string Hex(std::mt19937_64& rng, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += d[rng() % 16];
  return s;
}

gateway::PackageDetails Record(std::mt19937_64& rng, int i, util::Time now) {
  gateway::PackageDetails p;
  p.Checksum = Hex(rng, 64);
  p.HashAlgorithm = "SHA256";
  p.RequestedURL = "https://updates.example.test/packages/product-" + std::to_string(i) + "/setup-x64.msi";
  p.Filename = "setup-x64.msi";
  p.FileSizeInBytes = static_cast<std::int64_t>(rng() % 500'000'000);
  p.FileLocation = "C:\\ProgramData\\Gateway\\downloads\\SHA256\\" + p.Checksum + "\\setup-x64.msi";
  p.DownloadTimeStampUTC = now - std::chrono::seconds(rng() % 10'000'000);
  p.LastAccessedTimeStampUTC = p.DownloadTimeStampUTC + std::chrono::seconds(rng() % 1000);
  p.Status = (i % 10 == 0) ? "Blacklisted" : (i % 2 ? "Downloaded" : "DoesNotExists");
  p.Deleted = p.Status != "Downloaded";
  p.ServeCount = static_cast<std::int64_t>(rng() % 1000);
  p.Headers = R"({"Accept":["*/*"],"Authorization":["Bearer abcdefghijklmnopqrstuvwxyz"],"User-Agent":["agent/1.0"]})";
  p.DownloadPath = "C:\\ProgramData\\Gateway\\downloads";
  return p;
}

void Run(int n) {
  const auto dir = std::filesystem::temp_directory_path() / ("gw_catalogue_bench_" + std::to_string(n));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto cfg = std::make_shared<config::Config>();
  cfg->DownloadPath = "C:\\ProgramData\\Gateway\\downloads";
  auto local = std::make_shared<dal::gatewaydb>(nullptr, cfg, (dir / "gateway_db.db").string());
  if (auto err = local->Init()) {
    std::printf("init failed: %s\n", err.Text().c_str());
    return;
  }
  std::mt19937_64 rng(n);
  const util::Time now = util::Now();
  std::vector<gateway::PackageDetails> recs;
  recs.reserve(n);
  for (int i = 0; i < n; ++i) recs.push_back(Record(rng, i, now));
  const double rssBefore = RssMiB();

  std::printf("== %d records ==\n", n);
  {
    cache::cachedb db(nullptr, cfg, [&] { return local; });
    (void)db.Init();
    auto t = Clock::now();
    for (const auto& r : recs) (void)db.AddPackageRecord(r, {});
    double s = Seconds(t);
    std::printf("add:                   %8.3f s  %10.0f records/s\n", s, n / s);
    const double rssAfter = RssMiB();
    std::printf("resident memory:       %8.1f MiB for the catalogue (%.0f bytes/record; process %.1f MiB)\n",
                rssAfter - rssBefore, (rssAfter - rssBefore) * 1048576.0 / n, rssAfter);

    std::vector<std::size_t> order(n);
    for (int i = 0; i < n; ++i) order[i] = rng() % n;
    t = Clock::now();
    for (auto i : order) {
      auto r = recs[i];
      r.ServeCount++;
      (void)db.UpdatePackageRecord(std::move(r), {});
    }
    s = Seconds(t);
    std::printf("update (copy+replace): %8.3f s  %10.0f records/s\n", s, n / s);
    t = Clock::now();
    for (auto i : order) {
      (void)db.UpdatePackageRecordFunc(recs[i].FileLocation, [](gateway::PackageDetails& p) {
        ++p.ServeCount;
        return errors::Error();
      }, {});
    }
    s = Seconds(t);
    std::printf("update (in place):     %8.3f s  %10.0f records/s\n", s, n / s);

    t = Clock::now();
    auto hosted = db.GetAllHostedPackages();
    std::printf("GetAllHostedPackages:  %8.3f s  (%zu records)\n", Seconds(t), hosted ? hosted->size() : 0);
    hosted = {};
    t = Clock::now();
    auto old = db.GetAllOldPackages(-1, now);
    std::printf("GetAllOldPackages(-1): %8.3f s  (%zu records)\n", Seconds(t), old ? old->size() : 0);
    old = {};
    t = Clock::now();
    auto one = db.GetAllOldPackages(1, now);
    std::printf("GetAllOldPackages(1):  %8.3f s  (%zu records)\n", Seconds(t), one ? one->size() : 0);

    t = Clock::now();
    auto err = db.writeToLocalDB();
    const double sync = Seconds(t);
    std::printf("one full sync:         %8.3f s  %s\n", sync, err ? err.Text().substr(0, 200).c_str() : "");
    // Where the sync's time goes: the same rewrite from a ready list is the SQLite share; the rest
    // is the walk and copy of the snapshot.
    t = Clock::now();
    err = local->AddAllPackageRecords(recs, {});
    const double rewrite = Seconds(t);
    std::printf("  SQLite rewrite:      %8.3f s, snapshot walk+copy: %.3f s\n", rewrite, sync - rewrite);
    std::printf("resident memory after: %8.1f MiB (process)\n", RssMiB());
  }
  {
    cache::cachedb fresh(nullptr, cfg, [&] { return local; });
    auto t = Clock::now();
    auto err = fresh.ReadFromLocalDB();
    std::printf("ReadFromLocalDB:       %8.3f s  %s\n", Seconds(t), err ? err.Text().c_str() : "");
    t = Clock::now();
    auto rows = local->GetAllPackageRecords({});
    std::printf("  (SQLite read alone:  %8.3f s, %zu rows)\n", Seconds(t), rows ? rows->size() : 0);
  }
  std::printf("database file:         %8.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(dir / "gateway_db.db")) / 1048576.0);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  for (int n : sizes) Run(n);
}
