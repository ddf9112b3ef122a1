#include "cleanup/cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cache/cache.h"
#include "inflight/registry.h"
#include "platform/platform.h"
#include "purging/purging.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/fault_env.h"
#include "utils/layout.h"

namespace {

namespace fs = std::filesystem;
using gateway::PackageDetails;
using namespace std::chrono_literals;

config::ConfigPtr Cfg(const std::string& dir, std::int64_t retry, std::int64_t delay) {
  auto c = std::make_shared<config::Config>();
  c->DownloadPath = dir;
  c->DownloadRetry = retry;
  c->DownloadRetryDelayInSeconds = std::chrono::seconds(delay);
  c->MaxAllowedSizeInMBInt = 20000;
  c->OldDownloadsToKeepInDaysInt = 40;
  return c;
}

// A stale cleanup over a catalogue of its own (the stale query looks at every record).
struct Fixture {
  testsupport::TempDir tmp;
  std::string dl = tmp.File("dl");
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<cache::MemoryCatalogue> cat;
  std::shared_ptr<inflight::Registry> reg = inflight::NewRegistry(log);
  testsupport::FaultEnv env;
  std::shared_ptr<cleanup::StaleDownloadCleanup> c;

  Fixture(std::int64_t retry, std::int64_t delay) {
    fs::create_directories(dl);
    auto cfg = Cfg(dl, retry, delay);
    cat = std::make_shared<cache::MemoryCatalogue>(
        log, cfg, [] { return std::shared_ptr<model::GatewayDb>(); });
    EXPECT_FALSE(cat->Init());  // as the run cycle does before anything else
    c = std::make_shared<cleanup::StaleDownloadCleanup>(
        log, cfg, cat, std::make_shared<purging::PackagePurger>(log, cfg, cat, reg, &env), reg);
  }

  PackageDetails Add(const std::string& name, std::string status, std::chrono::seconds startedAgo,
                     bool withFile = true) {
    const std::string dir = utils::PackageDir(dl, "SHA1", "s-" + name);
    fs::create_directories(dir);
    PackageDetails p;
    p.Checksum = "s-" + name;
    p.HashAlgorithm = "SHA1";
    p.FileLocation = platform::JoinPath(dir, name);
    p.DownloadPath = dl;
    p.Status = std::move(status);
    p.Deleted = p.Status == "Blacklisted" || p.Status == "DoesNotExists";
    p.DownloadTimeStampUTC = util::Now() - startedAgo;
    p.LastAccessedTimeStampUTC = p.DownloadTimeStampUTC;
    if (withFile) std::ofstream(p.FileLocation) << "partial";
    EXPECT_FALSE(cat->AddPackageRecord(p, {}));
    return p;
  }
  PackageDetails Get(const PackageDetails& p) {
    return cat->GetPackageRecord(p.FileLocation, {}).value();
  }
};

TEST(Period, RetryCycleOrTheFallbackWhenNotPositive) {
  struct Case {
    std::int64_t retry, delay, want;
  } cases[] = {
      {3, 60, 180},
      {2, 60, 120},
      {3, 10, 30},
      {1, 1, 1},
      {0, 60, 60},
      {3, 0, 60},
      {-1, 10, 60},
      {-2, -5, 10},  // -2 x -5 is a positive cycle
      {INT64_MAX, 60, 365LL * 24 * 3600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanup::Period(*Cfg("/d", c.retry, c.delay)).count(), c.want)
        << c.retry << "x" << c.delay;
  }
}

TEST(Pass, RemovesDownloadsOlderThanTheRetryCycleLessThirtySeconds) {
  // Cycle 3600 s: a download is stale once it started more than 3570 s before the pass.
  Fixture f(1, 3600);
  auto stale = f.Add("stale.msi", "Downloading", 3572s);
  auto fresh = f.Add("fresh.msi", "Downloading", 3560s);
  auto noFile = f.Add("nofile.msi", "Downloading", 7200s, /*withFile=*/false);
  auto done = f.Add("done.msi", "Downloaded", 100 * 24h);
  // Within the retention of 40 days: records of failed fetches and removed packages stay.
  auto black = f.Add("black.msi", "Blacklisted", 30 * 24h);
  auto gone = f.Add("gone.msi", "DoesNotExists", 30 * 24h);
  // Past it they age out, the file at their key left alone (such a record owns none).
  auto agedBlack = f.Add("aged-black.msi", "Blacklisted", 100 * 24h);
  auto agedGone = f.Add("aged-gone.msi", "DoesNotExists", 100 * 24h);

  EXPECT_FALSE(f.c->cleanStaleDownloads());
  for (const auto& p : {agedBlack, agedGone}) {
    EXPECT_FALSE(f.cat->GetPackageRecord(p.FileLocation, {}).has_value()) << p.FileLocation;
    EXPECT_TRUE(fs::exists(p.FileLocation));
  }

  for (const auto& p : {stale, noFile}) {
    auto rec = f.Get(p);
    EXPECT_TRUE(rec.Deleted) << p.FileLocation;
    EXPECT_EQ(rec.Status, "DoesNotExists");
  }
  // A download that never finished owns no file: what lies at its key is a whole file some other
  // fetch put there (a request of the same content under another URL), which stays.
  EXPECT_TRUE(fs::exists(stale.FileLocation));
  for (const auto& p : {fresh, done, black, gone}) {
    EXPECT_EQ(f.Get(p), p) << p.FileLocation;
    EXPECT_TRUE(fs::exists(p.FileLocation));
  }
  EXPECT_EQ(f.log->Find("INFO", "currentTime ").size(), 1u);
  // The list's length and first keys, never the records.
  const auto listed = f.log->Find("INFO", "deleting stale downloading packages 2 packages: ");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].message.find(noFile.FileLocation), std::string::npos) << listed[0].message;
  EXPECT_EQ(listed[0].message.find("Checksum"), std::string::npos)
      << "no whole record: " << listed[0].message;
  EXPECT_TRUE(f.log->Find("ERROR", "").empty());
}

// With the default delay of 0 every "Downloading" record is past the cut-off at once; only the
// ones no download of this process is working on are stale.
TEST(Pass, DownloadsRunningInThisProcessAreNeverStale) {
  Fixture f(3, 0);
  auto running = f.Add("running.msi", "Downloading", 3600s);
  ASSERT_TRUE(*f.reg->AddEntry("SHA1", running.Checksum, {"http://up/running.msi"}));
  auto orphan = f.Add("orphan.msi", "Downloading", 3600s);  // left by a process that died
  EXPECT_FALSE(f.c->cleanStaleDownloads());
  EXPECT_EQ(f.Get(running), running);
  EXPECT_TRUE(fs::exists(running.FileLocation));
  EXPECT_EQ(f.Get(orphan).Status, "DoesNotExists");
}

TEST(Pass, ThirtySecondsAreAddedToTheCutOff) {
  // Cycle 30 s: the cut-off is the time of the pass, so a download started two seconds ago is
  // stale.
  Fixture f(3, 10);
  auto p = f.Add("recent.msi", "Downloading", 2s);
  EXPECT_FALSE(f.c->cleanStaleDownloads());
  EXPECT_EQ(f.Get(p).Status, "DoesNotExists");
}

TEST(Pass, NothingStaleIsLoggedAsSuch) {
  Fixture f(3, 60);
  EXPECT_FALSE(f.c->cleanStaleDownloads());
  EXPECT_EQ(f.log->Find("INFO", "deleting stale downloading packages 0 packages").size(), 1u);
  EXPECT_EQ(f.log->Find("INFO", "no stale downloading packages found").size(), 1u);
}

TEST(CleanStaleDownloads, WritesTheConfigurationAndRunsPassesUntilCancelled) {
  Fixture f(1, 1);  // a pass every second
  auto p = f.Add("stuck.msi", "Downloading", 3600s);
  auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
  testing::internal::CaptureStdout();
  auto done = std::async(std::launch::async, [&, ctx = ctx] { f.c->CleanStaleDownloads(ctx); });
  // The first pass comes one period after the start.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (f.log->Find("INFO", "no stale downloading packages found").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  cancel();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.Get(p).Status, "DoesNotExists");
  EXPECT_GE(f.log->Find("INFO", "currentTime ").size(), 2u);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1);  // one line
  EXPECT_NE(out.find("DownloadRetry:1 DownloadRetryDelayInSeconds:1"), std::string::npos) << out;
  EXPECT_NE(out.find("DownloadPath:" + f.dl), std::string::npos);
}

TEST(CleanStaleDownloads, ACycleOfZeroDoesNotRunPassesBackToBack) {
  Fixture f(3, 0);
  auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
  testing::internal::CaptureStdout();
  auto done = std::async(std::launch::async, [&, ctx = ctx] { f.c->CleanStaleDownloads(ctx); });
  std::this_thread::sleep_for(300ms);
  cancel();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  testing::internal::GetCapturedStdout();
  // Taken literally the loop would have run thousands of passes by now; it waits a minute instead.
  EXPECT_TRUE(f.log->Find("INFO", "currentTime ").empty());
}

}  // namespace
