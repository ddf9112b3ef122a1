// What the process is made of: one of each shared part, the parts of a cycle built with the record
// they are given, and the stop in its order.
#include "service/gateway_parts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "cleanup/cleanup.h"
#include "downloadmanager/downloadmanager.h"
#include "platform/platform.h"
#include "purging/purging.h"
#include "support/capture_log.h"
#include "support/digest.h"
#include "support/temp_dir.h"
#include "support/upstream_server.h"
#include "src/service/written_at_stop.h"
#include "utils/layout.h"

namespace {

using namespace std::chrono_literals;

config::ConfigPtr Cfg(const std::string& dir, std::int64_t retry, std::int64_t rateKBps = 0) {
  auto c = std::make_shared<config::Config>();
  c->DownloadPath = dir;
  c->DownloadRetry = retry;
  c->DownloadRetryDelayInSeconds = std::chrono::seconds(1);
  c->MaxAllowedSizeInMBInt = 20000;
  c->OldDownloadsToKeepInDaysInt = 40;
  c->MaxDownloadRateInKBps = rateKBps;
  c->PrimaryHeaders = {"url",        "checksumType", "checksumValue",
                       "endpointID", "hostName",     "forceDownload"};
  c->AllowLocalUpstreams = true;  // the upstream runs on this machine
  return c;
}

class GatewayPartsTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::string dbFile = tmp.File("gateway_db.db");
  service::GatewayParts parts{log, Cfg(tmp.File("start"), 1), {dbFile}};
};

TEST_F(GatewayPartsTest, PartsOfACycleShareTheProcessPartsAndKeepTheirOwnRecord) {
  auto a = parts.NewDownloadManager(Cfg(tmp.File("a"), 3));
  auto b = parts.NewDownloadManager(Cfg(tmp.File("b"), 5, 64));
  auto* ma = dynamic_cast<downloadmanager::Manager*>(a.get());
  auto* mb = dynamic_cast<downloadmanager::Manager*>(b.get());
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma->Cfg()->DownloadRetry, 3);
  EXPECT_EQ(mb->Cfg()->DownloadRetry, 5);
  EXPECT_EQ(ma->Catalogue(), parts.catalogue());
  EXPECT_EQ(mb->Catalogue(), parts.catalogue());
  EXPECT_EQ(ma->Registry(), parts.inflight());
  EXPECT_EQ(mb->Registry(), parts.inflight());
  EXPECT_NE(ma->Purging(), mb->Purging());
  EXPECT_NE(ma->Downloader(), mb->Downloader());
  // The latest manager's record sets the cap every fetch of the process shares.
  EXPECT_EQ(parts.rateCap()->Rate(), 64 * 1024);
  EXPECT_EQ(parts.serveCounts().Capacity(), servecount::kQueueCapacity);

  auto purger = parts.NewPurger(Cfg("/purged", 1));
  auto* p = dynamic_cast<purging::PackagePurger*>(purger.get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Cfg()->DownloadPath, "/purged");
  EXPECT_EQ(p->Catalogue(), parts.catalogue());

  auto one = parts.NewStaleCleanup(Cfg("/one", 1));
  auto two = parts.NewStaleCleanup(Cfg("/two", 1));
  auto* c1 = dynamic_cast<cleanup::StaleDownloadCleanup*>(one.get());
  auto* c2 = dynamic_cast<cleanup::StaleDownloadCleanup*>(two.get());
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->Cfg()->DownloadPath, "/one");
  EXPECT_EQ(c2->Cfg()->DownloadPath, "/two");
  EXPECT_NE(c1->Purging(), c2->Purging());

  // End to end through the shared catalogue, registry and pool: what one manager fetched is
  // known to the other, under its own download folder's record.
  ASSERT_FALSE(parts.catalogue()->Init());
  testsupport::UpstreamServer up;
  up.Serve("/parts.msi", {.body = "parts"});
  const std::string url = up.URL("/parts.msi"), sum = testsupport::Sha256Hex("parts");
  b->Download(url, sum, "SHA256", "ep", {});
  EXPECT_EQ(a->LookUpPackage(url, sum, "SHA256", "ep").state,
            model::PackageState::Missing);  // other download path
  EXPECT_EQ(b->LookUpPackage(url, sum, "SHA256", "ep"),
            (model::PackageLookup{
                model::PackageState::Hosted,
                "/file/" + platform::JoinPath(utils::PackageDir(tmp.File("b"), "SHA256", sum),
                                              "parts.msi")}));
  EXPECT_TRUE(parts.downloads().WaitIdle(60s));
}

TEST_F(GatewayPartsTest, StopWritesQueuedStatisticsAndTheLoadedCatalogueOnce) {
  ASSERT_FALSE(parts.database()->Init());
  ASSERT_FALSE(parts.catalogue()->Init());
  ASSERT_FALSE(parts.catalogue()->ReadFromLocalDB());
  parts.MarkCatalogueLoaded();
  gateway::PackageDetails pkg;
  pkg.Checksum = "sum-late";
  pkg.HashAlgorithm = "SHA256";
  pkg.FileLocation = tmp.File("start/SHA256/sum-late/late.bin");
  pkg.Status = "Downloaded";
  pkg.DownloadPath = tmp.File("start");
  ASSERT_FALSE(parts.catalogue()->AddPackageRecord(pkg, gateway::Transaction{}));
  server::AddBytesServed(*parts.stats(), "ep-late", 42);

  EXPECT_TRUE(parts.Stop(1s));
  EXPECT_TRUE(parts.downloads().Stopping());
  EXPECT_FALSE(parts.downloads().Submit({[] {}, nullptr}));  // no fetch starts after the stop
  EXPECT_TRUE(parts.Stop(1s));                               // the second stop does nothing

  servicetest::ExpectWrittenAtStop(dbFile, Cfg(tmp.File("start"), 1), "sum-late", "ep-late", 42);
}

TEST_F(GatewayPartsTest, AFetchStillRunningAfterTheGraceIsReported) {
  // Shared with the job: it ends after this body, while the fixture's parts wait for it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(parts.downloads().Submit({[gate] {
                                          std::unique_lock lock(gate->mu);
                                          gate->started = true;
                                          gate->cv.notify_all();
                                          gate->cv.wait(lock, [&] { return gate->release; });
                                        },
                                        nullptr}));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 60s, [&] { return gate->started; }));
  }
  EXPECT_FALSE(parts.Stop(10ms));  // the job still holds the parts: the caller must not free them
  {
    std::lock_guard lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  // The destructor waits for the job that is now ending.
}

}  // namespace
