// Catalogue figures at 100,000 and 1,000,000 records: add and update rates, list query times, one
// full sync to SQLite, the load back from SQLite, and resident memory.
//   bench_catalogue_bench [records...]   (default: 100000 1000000)
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "localdb/sqlite_database.h"
#include "textfmt/textfmt.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Process CPU time in seconds: the figure to read on a busy machine (the program runs one thread).
double Cpu() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Wall and CPU time of one step.
struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = Cpu();
  void Print(const char* what, int n = 0, const std::string& extra = "") const {
    const double w = Seconds(wall), c = Cpu() - cpu;
    if (n > 0) {
      std::printf("%-24s wall %7.3f s  cpu %7.3f s  %9.0f records/s (cpu)  %s\n", what, w, c, n / c,
                  extra.c_str());
    } else {
      std::printf("%-24s wall %7.3f s  cpu %7.3f s  %s\n", what, w, c, extra.c_str());
    }
  }
};

// A memory figure of this process in MiB from Linux /proc (0 elsewhere): "VmRSS:" resident now,
// "VmHWM:" the resident peak so far.
double StatusMiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
double RssMiB() { return StatusMiB("VmRSS:"); }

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
  p.RequestedURL =
      "https://updates.example.test/packages/product-" + std::to_string(i) + "/setup-x64.msi";
  p.Filename = "setup-x64.msi";
  p.FileSizeInBytes = static_cast<std::int64_t>(rng() % 500'000'000);
  p.FileLocation = "C:\\ProgramData\\Gateway\\downloads\\SHA256\\" + p.Checksum + "\\setup-x64.msi";
  p.DownloadTimeStampUTC = now - std::chrono::seconds(rng() % 10'000'000);
  p.LastAccessedTimeStampUTC = p.DownloadTimeStampUTC + std::chrono::seconds(rng() % 1000);
  p.Status = (i % 10 == 0) ? "Blacklisted" : (i % 2 ? "Downloaded" : "DoesNotExists");
  p.Deleted = p.Status != "Downloaded";
  p.ServeCount = static_cast<std::int64_t>(rng() % 1000);
  p.Headers =
      R"({"Accept":["*/*"],"Authorization":["Bearer abcdefghijklmnopqrstuvwxyz"],"User-Agent":["agent/1.0"]})";
  p.DownloadPath = "C:\\ProgramData\\Gateway\\downloads";
  return p;
}

void Run(int n) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("gw_catalogue_bench_" + std::to_string(n));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto cfg = std::make_shared<config::Config>();
  cfg->DownloadPath = "C:\\ProgramData\\Gateway\\downloads";
  auto local =
      std::make_shared<localdb::SqliteDatabase>(nullptr, cfg, (dir / "gateway_db.db").string());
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
    cache::MemoryCatalogue db(nullptr, cfg, [&] { return local; });
    (void)db.Init();
    Timer t;
    for (const auto& r : recs) (void)db.AddPackageRecord(r, {});
    t.Print("add", n);
    const double rssAfter = RssMiB();
    std::printf(
        "resident memory          %.1f MiB for the catalogue (%.0f bytes/record; process %.1f "
        "MiB)\n",
        rssAfter - rssBefore, (rssAfter - rssBefore) * 1048576.0 / n, rssAfter);

    // The first sync right after the load, so the resident peak before it is the catalogue's own:
    // what the peak grows by is what the sync holds beside the catalogue while it writes.
    {
      const double peakBefore = std::max(StatusMiB("VmHWM:"), RssMiB());
      Timer ts;
      auto serr = db.writeToLocalDB();
      ts.Print("sync (first)", 0, serr ? serr.Text().substr(0, 200) : "");
      std::printf("sync peak above resident %.1f MiB\n",
                  std::max(0.0, StatusMiB("VmHWM:") - peakBefore));
    }

    std::vector<std::size_t> order(n);
    for (int i = 0; i < n; ++i) order[i] = rng() % n;
    t = Timer();
    for (auto i : order) {
      auto r = recs[i];
      r.ServeCount++;
      (void)db.UpdatePackageRecord(std::move(r), {});
    }
    t.Print("update (whole record)", n);
    t = Timer();
    for (auto i : order) {
      (void)db.UpdatePackageRecordFunc(recs[i].FileLocation,
                                       [](gateway::PackageDetails& p) {
                                         ++p.ServeCount;
                                         return errors::Error();
                                       },
                                       {});
    }
    t.Print("update (read-modify)", n);

    t = Timer();
    auto hosted = db.GetAllHostedPackages();
    t.Print("GetAllHostedPackages", 0, std::to_string(hosted ? hosted->size() : 0) + " records");
    hosted = {};
    t = Timer();
    auto old = db.GetAllOldPackages(-1, now);
    t.Print("GetAllOldPackages(-1)", 0, std::to_string(old ? old->size() : 0) + " records");
    old = {};
    t = Timer();
    auto one = db.GetAllOldPackages(1, now);
    t.Print("GetAllOldPackages(1)", 0, std::to_string(one ? one->size() : 0) + " record");

    t = Timer();
    auto err = db.writeToLocalDB();
    t.Print("sync (replacing rows)", 0, err ? err.Text().substr(0, 200) : "");
    // Where a sync's time goes: the delete alone, then the inserts alone from a ready list; the
    // rest of a sync is the walk of the snapshot.
    t = Timer();
    err = local->AddAllPackageRecords({}, {});
    t.Print("  delete all rows");
    t = Timer();
    err = local->AddAllPackageRecords(recs, {});
    t.Print("  insert all rows");
    std::printf("resident memory after    %.1f MiB (process)\n", RssMiB());
  }
  {
    // What a start does before the catalogue is loaded: the database's own Init.
    Timer t;
    auto err = local->Init();
    t.Print("Init (stored table)", n, err ? err.Text() : "");
  }
  {
    cache::MemoryCatalogue fresh(nullptr, cfg, [&] { return local; });
    Timer t;
    auto err = fresh.ReadFromLocalDB();
    t.Print("ReadFromLocalDB", n, err ? err.Text() : "");
    t = Timer();
    auto rows = local->GetAllPackageRecords({});
    t.Print("  SQLite read alone", n);
  }
  std::printf("database file            %.1f MiB\n",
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
