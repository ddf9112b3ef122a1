#include "downloadmanager/downloadmanager.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored \
    "-Wmissing-field-initializers"  // designated initializers leave the rest default

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/mount.h>
#endif

#include "cache/cache.h"
#include "inflight/registry.h"
#include "cleanup/cleanup.h"
#include "downloader/http/http_service.h"
#include "downloader/partial_body.h"
#include "downloadmanager/workers.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/platform.h"
#include "purging/purging.h"
#include "support/digest.h"
#include "support/fault_env.h"
#include "support/immutable_folder.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/upstream_server.h"
#include "support/wait_for.h"
#include "utils/layout.h"

namespace model {
// Readable failures of comparisons of lookups.
void PrintTo(const PackageLookup& p, std::ostream* os) {
  *os << "{" << StateText(p) << (p.state == PackageState::Unusable ? " (unusable)" : "") << ", \""
      << p.fileURL << "\"}";
}
}  // namespace model

namespace {

namespace fs = std::filesystem;
using gateway::PackageDetails;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::UpstreamServer;
using namespace std::chrono_literals;

model::PackageLookup HostedAt(std::string fileURL) {
  return {model::PackageState::Hosted, std::move(fileURL)};
}

std::string Sha256(const std::string& s) { return testsupport::Sha256Hex(s); }

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testsupport::WaitFor;

config::ConfigPtr Cfg(const std::string& dir, std::int64_t retry, std::int64_t delay) {
  auto c = std::make_shared<config::Config>();
  c->DownloadPath = dir;
  c->DownloadRetry = retry;
  c->DownloadRetryDelayInSeconds = std::chrono::seconds(delay);
  c->MaxAllowedSizeInMBInt = 20000;
  c->OldDownloadsToKeepInDaysInt = 40;
  c->PrimaryHeaders = {"url",        "checksumType", "checksumValue",
                       "endpointID", "hostName",     "forceDownload"};
  c->AllowLocalUpstreams = true;  // the upstream runs on this machine
  return c;
}

// A manager with the real downloader against a local upstream, over a catalogue and a registry of
// its own; the pauses between attempts are recorded instead of slept.
struct Fixture {
  testsupport::TempDir tmp;
  std::string dl = tmp.File("dl");
  UpstreamServer up;
  config::ConfigPtr cfg;
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<cache::MemoryCatalogue> cat;
  std::shared_ptr<inflight::Registry> reg = inflight::NewRegistry(log);
  servecount::Queue queue;
  std::mutex pm;
  std::vector<std::chrono::seconds> pauses;
  std::shared_ptr<downloadmanager::Manager> m;
  downloadmanager::StartupRecovery* recovery = nullptr;  // for managers made from now on
  std::shared_ptr<downloadmanager::DiskBudget> budget;   // for managers made from now on
  std::mutex rm;
  std::vector<std::string> reports;       // what managers reported to the agent
  downloadmanager::AttemptLimits limits;  // for managers made from now on
  std::shared_ptr<downloader::Service>
      downloader;  // for managers made from now on; the real one when null
  std::function<void(std::chrono::seconds)> onPause;  // runs in each recorded pause (may block)
  // Last, so that it is stopped and joined before everything its jobs use.
  fiber::WorkerPool pool{8};

  explicit Fixture(std::int64_t retry = 3, std::int64_t delay = 1, std::size_t queueCapacity = 1000)
      : cfg(Cfg(dl, retry, delay)), queue(queueCapacity) {
    fs::create_directories(dl);
    config::sConfig().ReplaceConfig(cfg);  // the forwarded headers follow the current record
    cat = std::make_shared<cache::MemoryCatalogue>(
        log, cfg, [] { return std::shared_ptr<model::GatewayDb>(); });
    EXPECT_FALSE(cat->Init());  // as the run cycle does before anything else
    m = Make(std::make_shared<purging::PackagePurger>(log, cfg, cat));
  }
  // A manager on `on` (the fixture's pool by default); `recordPauses` false keeps the real pause,
  // a sleep that the pool's stop ends.
  std::shared_ptr<downloadmanager::Manager> Make(
      std::shared_ptr<model::Purger> purger, fiber::WorkerPool* on = nullptr,
      bool recordPauses = true, platform::Env* env = nullptr,
      downloadmanager::RecentFiles::Clock::duration fileCheck =
          downloadmanager::RecentFiles::kWindow) {
    downloadmanager::Manager::Parts parts;
    parts.Logger = log;
    parts.Cfg = cfg;
    parts.Catalogue = cat;
    parts.Purging = std::move(purger);
    parts.Registry = reg;
    parts.Downloader = downloader
                           ? downloader
                           : downloader::http::New(downloader::http::PackageDownloadClientConfig(),
                                                   webClient::kTLSClientType);
    if (recordPauses) {
      parts.Pause = [this](std::chrono::seconds d) {
        {
          std::lock_guard lock(pm);
          pauses.push_back(d);
        }
        if (onPause) onPause(d);
      };
    }
    parts.Queue = &queue;
    parts.Pool = on ? on : &pool;
    parts.Env = env;
    parts.FileCheckWindow = fileCheck;
    parts.Recovery = recovery;
    parts.Budget = budget;
    parts.Report = [this](const std::string& text, const std::string& txn) {
      std::lock_guard lock(rm);
      reports.push_back(txn + " " + text);
    };
    parts.Limits = limits;
    return std::make_shared<downloadmanager::Manager>(std::move(parts));
  }
  ~Fixture() { EXPECT_TRUE(pool.WaitIdle(60s)); }

  std::string Key(const std::string& url, const std::string& sum,
                  const std::string& type = "SHA256") {
    return utils::RequestLocation(dl, url, sum, type);
  }
  std::string Dir(const std::string& sum, const std::string& type = "SHA256") {
    return utils::PackageDir(dl, type, sum);
  }
  errors::Result<PackageDetails> Rec(const std::string& url, const std::string& sum) {
    return cat->GetPackageRecord(Key(url, sum), {});
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(rm);
    return reports;
  }
  std::vector<std::chrono::seconds> Pauses() {
    std::lock_guard lock(pm);
    return pauses;
  }
};

TEST(Download, RetriesUntilTheUpstreamAnswers) {
  Fixture f(/*retry=*/3, /*delay=*/1);
  const std::string body = "package bytes";
  f.up.FailFirst("/flaky.msi", 2, {.status = 503}, {.body = body});
  const std::string url = f.up.URL("/flaky.msi"), sum = Sha256(body);
  const util::Time before = util::Now();

  f.m->Download(url, sum, "SHA256", "ep-1", {{"X-Extra", {"one"}}});

  EXPECT_EQ(f.up.RequestsFor("/flaky.msi").size(), 3u);
  EXPECT_EQ(f.Pauses(), (std::vector<std::chrono::seconds>{1s, 1s}));
  auto rec = f.Rec(url, sum);
  ASSERT_TRUE(rec) << rec.error().Text();
  const std::string file = platform::JoinPath(f.Dir(sum), "flaky.msi");
  EXPECT_EQ(rec->FileLocation, file);
  EXPECT_EQ(rec->Status, "Downloaded");
  EXPECT_EQ(rec->Filename, "flaky.msi");
  EXPECT_EQ(rec->FileSizeInBytes, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(rec->Checksum, sum);
  EXPECT_EQ(rec->HashAlgorithm, "SHA256");
  EXPECT_EQ(rec->RequestedURL, url);
  EXPECT_EQ(rec->Headers, R"({"X-Extra":["one"]})");
  EXPECT_EQ(rec->DownloadPath, f.dl);
  EXPECT_FALSE(rec->Deleted);
  EXPECT_EQ(rec->ServeCount, 0);
  EXPECT_EQ(rec->DownloadRetryCount, 0);
  EXPECT_TRUE(rec->ErrorCode.empty() && rec->ErrorMessage.empty());
  EXPECT_GE(rec->DownloadTimeStampUTC, before);
  EXPECT_EQ(rec->LastAccessedTimeStampUTC, rec->DownloadTimeStampUTC);
  EXPECT_EQ(ReadFile(file), body);
  EXPECT_EQ(f.up.RequestsFor("/flaky.msi").back().Header("X-Extra"), "one");

  EXPECT_EQ(f.m->LookUpPackage(url, sum, "SHA256", "ep-1"), HostedAt("/file/" + file));
  EXPECT_EQ(f.log->Find("INFO", "File downloaded & saved at location: " + file).size(), 1u);
  EXPECT_EQ(
      f.log->Find("INFO", "download retry count:  3, endpointID: ep-1 checksum " + sum).size(), 1u);
  EXPECT_FALSE(f.reg->HasURL("SHA256", sum, url));
}

TEST(Download, AnUpstreamThatAlwaysFailsIsBlacklistedAfterEveryAttemptAndPause) {
  Fixture f(/*retry=*/3, /*delay=*/2);
  f.up.Serve("/bad.msi", {.status = 500, .body = "no"});
  const std::string url = f.up.URL("/bad.msi"), sum = Sha256("whatever");

  f.m->Download(url, sum, "SHA256", "ep-2", {});

  EXPECT_EQ(f.up.RequestsFor("/bad.msi").size(), 3u);
  EXPECT_EQ(f.Pauses(), (std::vector<std::chrono::seconds>{2s, 2s, 2s}));
  auto rec = f.Rec(url, sum);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Status, "Blacklisted");
  EXPECT_EQ(rec->DownloadRetryCount, 3);
  EXPECT_TRUE(rec->Deleted);
  EXPECT_EQ(rec->ErrorCode, "HandleResponseFailed");
  EXPECT_EQ(rec->ErrorMessage, "Failed to download. StatusCode 500");
  EXPECT_EQ(rec->FileSizeInBytes, 0);
  EXPECT_TRUE(rec->Filename.empty() && rec->Headers.empty());
  EXPECT_EQ(rec->DownloadPath, f.dl);
  EXPECT_FALSE(fs::exists(f.Dir(sum)));

  auto black = f.cat->GetAllBlacklistedPackages();
  ASSERT_TRUE(black);
  ASSERT_EQ(black->size(), 1u);
  EXPECT_EQ(black->front().FileLocation, f.Key(url, sum));
  EXPECT_EQ(f.m->LookUpPackage(url, sum, "SHA256", "ep-2"),
            model::PackageLookup{model::PackageState::Blacklisted});
  EXPECT_EQ(f.log
                ->Find("INFO",
                       "failed to download package for endpointID: ep-2  with error: download "
                       "failure with error :Failed to "
                       "download. StatusCode 500 endpointID: ep-2 ,")
                .size(),
            3u);
  EXPECT_EQ(
      f.log->Find("INFO", "failed to download package for endpointID: ep-2  with error: ").size(),
      4u);
}

// Failures at every stage end in a blacklisted record that the next request for the URL finds.
TEST(Download, EveryKindOfFailureIsFoundBlacklisted) {
  struct Case {
    std::string name, path;
    Reply reply;
    std::string type, sum;  // sum empty: the digest of the body
    std::int64_t wantGets, wantSize;
    std::string wantCode, wantMessagePart;
  } cases[] = {
      {"status 404",
       "/nf.msi",
       {.status = 404},
       "SHA256",
       "",
       2,
       0,
       "HandleResponseFailed",
       "StatusCode 404"},
      {"checksum mismatch",
       "/mm.msi",
       {.body = "twelve bytes"},
       "SHA256",
       Sha256("other"),
       2,
       12,
       "ChecksumValidationFailed",
       "ErrChecksumInvalid"},
      {"no response",
       "/hang.msi",
       {.hangUp = true},
       "SHA256",
       "",
       2,
       0,
       "RequestExecutionFailed",
       ""},
      {"before the downloader",
       "/x.msi",
       {.body = "x"},
       "CRC32",
       "abc",
       0,
       0,
       "",
       "checksum validation failed for checksumType: CRC32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(/*retry=*/2, /*delay=*/0);
    f.up.Serve(c.path, c.reply);
    const std::string url = f.up.URL(c.path), sum = c.sum.empty() ? Sha256(c.reply.body) : c.sum;
    f.m->Download(url, sum, c.type, "ep", {});
    EXPECT_EQ(static_cast<std::int64_t>(f.up.RequestsFor(c.path).size()), c.wantGets);
    auto rec = f.cat->GetPackageRecord(f.Key(url, sum, c.type), {});
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_EQ(rec->Status, "Blacklisted");
    EXPECT_EQ(rec->DownloadRetryCount, 2);
    EXPECT_EQ(rec->ErrorCode, c.wantCode);
    EXPECT_NE(rec->ErrorMessage.find(c.wantMessagePart), std::string::npos) << rec->ErrorMessage;
    EXPECT_FALSE(rec->ErrorMessage.empty());
    EXPECT_EQ(rec->FileSizeInBytes, c.wantSize);
    EXPECT_EQ(f.m->LookUpPackage(url, sum, c.type, "ep").state, model::PackageState::Blacklisted);
    EXPECT_FALSE(fs::exists(f.Dir(sum, c.type)));
    // One record per request: nothing stays "Downloading" beside it.
    auto stale = f.cat->GetStaleDownloadingPackages(util::Now() + 3600s);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->empty());
  }
}

TEST(Download, ASlowBodyIsDownloadingUntilItHasArrived) {
  Fixture f;
  std::string body(64 * 1024, 'z');
  f.up.Serve("/slow.msi", {.body = body, .chunkSize = 4096, .chunkDelay = 30ms});
  const std::string url = f.up.URL("/slow.msi"), sum = Sha256(body);
  auto done =
      std::async(std::launch::async, [&] { f.m->Download(url, sum, "SHA256", "ep-s", {}); });
  ASSERT_TRUE(WaitFor([&] { return !f.up.RequestsFor("/slow.msi").empty(); }));
  EXPECT_EQ(f.m->LookUpPackage(url, sum, "SHA256", "ep-s"),
            model::PackageLookup{model::PackageState::Downloading});
  EXPECT_TRUE(f.m->IsExistsInCache("SHA256", sum, url));
  EXPECT_FALSE(f.m->IsExistsInCache("SHA256", sum, url + "?other"));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.m->LookUpPackage(url, sum, "SHA256", "ep-s").state, model::PackageState::Hosted);
  EXPECT_FALSE(f.m->IsExistsInCache("SHA256", sum, url));
  EXPECT_TRUE(f.Pauses().empty());
}

// A file stored under another name than the URL's last piece is found and served on the next
// request for the same URL.
TEST(Download, FilesNamedOtherwiseThanTheURLAreServed) {
  const std::vector<std::pair<std::string, std::string>> named = {
      {"Content-Disposition", "attachment; filename=\"real name.msi\""}};
  struct Case {
    std::string name, path, request, wantFile;
    std::vector<std::pair<std::string, std::string>> headers;
    int redirects, wantGets;
  } cases[] = {
      {"query string", "/q.msi", "/q.msi?token=abc&x=1", "q.msi", {}, 0, 1},
      {"content-disposition", "/get", "/get?id=7", "real name.msi", named, 0, 1},
      {"redirect", "/hop", "/hop/0", "2", {}, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string body = "content of " + c.name;
    if (c.redirects > 0) {
      f.up.RedirectChain(c.path, c.redirects, {.body = body});
    } else {
      f.up.Serve(c.path, {.headers = c.headers, .body = body});
    }
    const std::string url = f.up.URL(c.request), sum = Sha256(body);
    f.m->Download(url, sum, "SHA256", "ep", {});
    const std::string file = platform::JoinPath(f.Dir(sum), c.wantFile);
    ASSERT_EQ(ReadFile(file), body);
    auto rec = f.Rec(url, sum);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, "Downloaded");
    EXPECT_EQ(rec->Filename, c.wantFile);
    EXPECT_EQ(rec->FileLocation, f.Key(url, sum));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(f.m->LookUpPackage(url, sum, "SHA256", "ep"), HostedAt("/file/" + file));
    }
    EXPECT_EQ(static_cast<int>(f.up.Requests().size()), c.wantGets);
    // The serves are counted on the request's record.
    EXPECT_EQ(f.queue.Size(), 1u);
    const auto serve = f.queue.TryReceive().value();
    EXPECT_EQ(serve.FileLocation, rec->FileLocation);
    EXPECT_EQ(serve.Count, 3);
    // Purging finds the stored file through the record.
    purging::PackagePurger p(f.log, f.cfg, f.cat);
    EXPECT_FALSE(p.DeletePackage(*rec));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(f.m->LookUpPackage(url, sum, "SHA256", "ep").state, model::PackageState::Missing);
  }
}

TEST(Download, TwoHundredRequestsForOneURLMakeOneUpstreamRequest) {
  Fixture f;
  const std::string body = "shared package";
  std::mutex gm;
  std::condition_variable gcv;
  bool open = false;
  f.up.Handle("/one.msi", [&](const RecordedRequest&) {
    std::unique_lock lock(gm);
    gcv.wait_for(lock, 60s, [&] { return open; });
    return Reply{.body = body};
  });
  const std::string url = f.up.URL("/one.msi"), sum = Sha256(body);
  constexpr int kCalls = 200;
  std::atomic<int> returned{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kCalls; ++i) {
    ts.emplace_back([&, i] {
      f.m->Download(url, sum, "SHA256", "ep-" + std::to_string(i), {});
      returned++;
    });
  }
  // Every call but the one holding the entry gives up at once.
  EXPECT_TRUE(WaitFor([&] { return returned.load() == kCalls - 1; }));
  {
    std::lock_guard lock(gm);
    open = true;
  }
  gcv.notify_all();
  for (auto& t : ts) t.join();
  EXPECT_EQ(f.up.RequestsFor("/one.msi").size(), 1u);
  auto refused = f.log->Find("ERROR", "failed to add in downloading cache endpointID: ");
  EXPECT_EQ(refused.size(), static_cast<std::size_t>(kCalls - 1));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].code, "DownloadPacakge");
  EXPECT_NE(refused[0].message.find("with error: already exists "), std::string::npos);
  EXPECT_EQ(f.Rec(url, sum)->Status, "Downloaded");
}

// Three requests for one checksum under three URLs form one group: attempts run one at a time.
struct Group {
  Fixture f{/*retry=*/2, /*delay=*/0};
  std::string body = "grouped package";
  std::string sum = Sha256(body);
  std::vector<std::string> urls;
  std::atomic<int> active{0}, maxActive{0}, gets{0};

  explicit Group(bool succeed) {
    for (int i = 1; i <= 3; ++i) urls.push_back(f.up.URL("/m" + std::to_string(i) + ".msi"));
    for (int i = 1; i <= 3; ++i) {
      f.up.Handle("/m" + std::to_string(i) + ".msi", [this, succeed](const RecordedRequest&) {
        // The first attempt waits until all three have joined, so they form one group.
        WaitFor([&] {
          return std::all_of(urls.begin(), urls.end(),
                             [&](auto& u) { return f.reg->HasURL("SHA256", sum, u); }) ||
                 gets > 0;
        });
        const int now = ++active;
        int seen = maxActive.load();
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
        --active;
        ++gets;
        return succeed ? Reply{.body = body} : Reply{.status = 500};
      });
    }
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
      ts.emplace_back(
          [this, i] { f.m->Download(urls[i], sum, "SHA256", "ep" + std::to_string(i), {}); });
    for (auto& t : ts) t.join();
  }
};

// One fetch answers the whole group: every URL gets a record of its own, its file the same bytes
// under the name it names.
// A fetch waiting on its upstream holds no thread: with two hundred of them held mid-way on a pool
// of two threads, an unrelated package is fetched at once.
TEST(Download, TwoHundredSlowFetchesLeaveTheThreadsToAnotherOne) {
  Fixture f;
  fiber::WorkerPool two(2);
  auto m = f.Make(nullptr, &two);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Opener {
    std::promise<void>& p;
    bool open = false;
    void Open() {
      if (!open) p.set_value();
      open = true;
    }
    ~Opener() { Open(); }  // also when an assertion leaves the test early
  } opener{release};
  f.up.Handle("/slow.msi", [released](const RecordedRequest& r) {
    released.wait();
    return Reply{.body = "slow " + r.target};
  });
  constexpr int kSlow = 200;
  std::vector<std::pair<std::string, std::string>> slow;  // url, checksum
  for (int i = 0; i < kSlow; ++i) {
    const std::string target = "/slow.msi?n=" + std::to_string(i);
    slow.emplace_back(f.up.URL(target), Sha256("slow " + target));
    ASSERT_TRUE(m->StartDownload(slow.back().first, slow.back().second, "SHA256", "ep", {}, false));
  }
  ASSERT_TRUE(WaitFor([&] { return f.up.RequestsFor("/slow.msi").size() == kSlow; }))
      << f.up.RequestsFor("/slow.msi").size();
  EXPECT_EQ(two.UnderWay(), static_cast<std::size_t>(kSlow));

  const std::string body = "unrelated";
  f.up.Serve("/other.msi", {.body = body});
  ASSERT_TRUE(m->StartDownload(f.up.URL("/other.msi"), Sha256(body), "SHA256", "ep", {}, false));
  EXPECT_TRUE(WaitFor([&] {
    auto rec = f.Rec(f.up.URL("/other.msi"), Sha256(body));
    return rec && rec->Status == "Downloaded";
  }));
  EXPECT_EQ(f.up.RequestsFor("/slow.msi").size(), static_cast<std::size_t>(kSlow))
      << "the slow ones are still held";
  EXPECT_LE(two.Threads(), 2u);

  opener.Open();
  ASSERT_TRUE(two.WaitIdle(120s));
  for (const auto& [url, sum] : slow) EXPECT_EQ(f.Rec(url, sum)->Status, "Downloaded") << url;
}

TEST(Download, OneSuccessAnswersEveryURLOfTheGroup) {
  Group g(/*succeed=*/true);
  EXPECT_EQ(g.gets.load(), 1);
  EXPECT_EQ(g.maxActive.load(), 1);
  for (std::size_t i = 0; i < g.urls.size(); ++i) {
    auto rec = g.f.Rec(g.urls[i], g.sum);
    ASSERT_TRUE(rec) << g.urls[i];
    EXPECT_EQ(rec->Status, "Downloaded");
    EXPECT_EQ(rec->Filename, "m" + std::to_string(i + 1) + ".msi");
    EXPECT_EQ(ReadFile(utils::PackageFilePath(*rec)), g.body);
  }
  EXPECT_TRUE(g.f.Pauses().empty());
}

TEST(Download, AFailingGroupTriesEveryURLOneAtATimeAndBlacklistsEach) {
  Group g(/*succeed=*/false);
  EXPECT_EQ(g.gets.load(), 6);  // two attempts for each of the three requests
  EXPECT_EQ(g.maxActive.load(), 1);
  for (const auto& u : g.urls) {
    auto rec = g.f.Rec(u, g.sum);
    ASSERT_TRUE(rec) << u;
    EXPECT_EQ(rec->Status, "Blacklisted");
    EXPECT_EQ(rec->DownloadRetryCount, 2);
  }
  // A URL is tried again only after a pause; the next URL of a round at once.
  EXPECT_EQ(g.f.Pauses().size(), 2u);
}

// A purger that counts its passes; the first one waits until it is let go.
class HeldPurger final : public model::Purger {
 public:
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> passes{0};
  void ForceCleanUp() override {
    if (++passes == 1) {
      std::unique_lock lock(m);
      cv.wait_for(lock, 60s, [&] { return released; });
    }
  }
  void Release() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
  errors::Error CleanUp() override { return {}; }
  errors::Error DeletePath(const std::string&) override { return {}; }
  errors::Error DeletePackage(gateway::PackageDetails&) override { return {}; }
  std::pair<std::int64_t, errors::Error> DownloadDirSizeInMB() override { return {0, {}}; }
  errors::Error DropFailedRecords() override { return {}; }
};

TEST(Download, PurgePassesFollowDownloadsWithoutPilingUp) {
  Fixture f;
  auto purger = std::make_shared<HeldPurger>();
  auto m = f.Make(purger);
  for (int i = 0; i < 5; ++i)
    f.up.Serve("/p" + std::to_string(i), {.body = "pkg " + std::to_string(i)});
  m->Download(f.up.URL("/p0"), Sha256("pkg 0"), "SHA256", "ep", {});
  ASSERT_TRUE(WaitFor([&] { return purger->passes.load() == 1; }));
  // Downloads finishing while a pass runs are owed one more pass, not one each.
  for (int i = 1; i < 5; ++i)
    m->Download(f.up.URL("/p" + std::to_string(i)), Sha256("pkg " + std::to_string(i)), "SHA256",
                "ep", {});
  EXPECT_EQ(purger->passes.load(), 1);
  purger->Release();
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  EXPECT_EQ(purger->passes.load(), 2);
  // A later download starts a pass of its own again.
  f.up.Serve("/p5", {.body = "pkg 5"});
  m->Download(f.up.URL("/p5"), Sha256("pkg 5"), "SHA256", "ep", {});
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  EXPECT_EQ(purger->passes.load(), 3);
}

TEST(Download, NoAttemptsWithARetryCountOfZero) {
  Fixture f(/*retry=*/0, 0);
  f.up.Serve("/z.msi", {.body = "z"});
  const std::string url = f.up.URL("/z.msi"), sum = Sha256("z");
  f.m->Download(url, sum, "SHA256", "ep", {});
  EXPECT_TRUE(f.up.Requests().empty());
  EXPECT_FALSE(f.Rec(url, sum));
  EXPECT_FALSE(f.reg->HasURL("SHA256", sum, url));
}

TEST(Download, AChecksumThatWouldLeaveTheDownloadDirectoryIsRefused) {
  Fixture f;
  f.up.Serve("/e.msi", {.body = "e"});
  for (const std::string sum : {"..", "../../etc", "a/b", "a\\b", ""}) {
    f.m->Download(f.up.URL("/e.msi"), sum, "SHA256", "ep", {});
  }
  f.m->Download(f.up.URL("/e.msi"), Sha256("e"), "../MD5", "ep", {});
  EXPECT_TRUE(f.up.Requests().empty());
  EXPECT_EQ(f.log->Find("ERROR", "cannot name a package directory").size(), 6u);
  auto all = f.cat->GetAllOldPackages(-1, util::Now() + 3600s);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dl), fs::directory_iterator()), 0);
}

TEST(Download, HeadersAreForwardedWithoutTheGatewaysOwnAndCredentialsStayOutOfTheLog) {
  Fixture f;
  f.up.Serve("/h.msi", {.body = "h"});
  const std::string url = f.up.URL("/h.msi"), sum = Sha256("h");
  model::HeaderMap headers{{"Authorization", {"Bearer s3cret"}},
                           {"checksumValue", {sum}},
                           {"X-Multi", {"first", "last"}},
                           {"URL", {url}}};
  f.m->Download(url, sum, "SHA256", "ep", headers);
  auto reqs = f.up.RequestsFor("/h.msi");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[0].Header("X-Multi"), "last");
  EXPECT_TRUE(reqs[0].Header("checksumValue").empty());
  EXPECT_TRUE(reqs[0].Header("url").empty());
  EXPECT_EQ(
      f.log
          ->Find("INFO",
                 "downloading the package with headers map[Authorization:<redacted> X-Multi:last],")
          .size(),
      1u);

  // Once hosted the record keeps the other headers and no credential: those were needed only
  // while the fetch could be resumed.
  auto rec = f.Rec(url, sum).value();
  EXPECT_EQ(rec.Status, "Downloaded");
  EXPECT_NE(rec.Headers.find(R"("X-Multi":["first","last"])"), std::string::npos) << rec.Headers;
  EXPECT_EQ(rec.Headers.find("Authorization"), std::string::npos) << rec.Headers;
  EXPECT_EQ(rec.Headers.find("s3cret"), std::string::npos) << rec.Headers;
  // A record whose fetch is in progress keeps them; the housekeeping that logs whole records
  // (stale cleanup, size purge, removal) writes them redacted.
  rec.Headers = R"({"Authorization":["Bearer s3cret"],"X-Multi":["first","last"]})";
  rec.LastAccessedTimeStampUTC = util::Now() - 3600s;  // old enough for the size purge to pick
  ASSERT_FALSE(f.cat->UpdatePackageRecord(rec, {}));
  PackageDetails stuck = rec;
  stuck.Checksum = "0123abcd";
  stuck.FileLocation = f.Key(url, stuck.Checksum);
  stuck.Status = "Downloading";
  stuck.DownloadTimeStampUTC = util::Now() - 3600s;
  ASSERT_FALSE(f.cat->AddPackageRecord(stuck, {}));
  auto sweeper = std::make_shared<config::Config>(*f.cfg);
  sweeper->MaxAllowedSizeInMBInt = -1;  // every package is over the cap
  auto purger = std::make_shared<purging::PackagePurger>(f.log, sweeper, f.cat, f.reg);
  EXPECT_FALSE(
      cleanup::StaleDownloadCleanup(f.log, sweeper, f.cat, purger, f.reg).cleanStaleDownloads());
  purger->ForceCleanUp();
  EXPECT_EQ(f.Rec(url, sum)->Status, "DoesNotExists");
  EXPECT_FALSE(f.log->Find("INFO", "deleting stale downloading packages").empty());
  EXPECT_FALSE(f.log->Find("INFO", "deleting package from gateway server").empty());
  EXPECT_FALSE(f.log->Find("INFO", "Authorization\":\"<redacted>").empty());
  for (const auto& l : f.log->Lines())
    EXPECT_EQ(l.message.find("s3cret"), std::string::npos) << l.message;
}

// With primaryHeaders absent (the default), the gateway's own request headers still stay home; an
// upstream that sends the fetch on to another host gets the endpoint's credentials, that host
// only the other headers.
TEST(Download, CredentialsStayWithTheirOriginAndTheGatewaysOwnHeadersWithTheGateway) {
  Fixture f;
  auto bare = std::make_shared<config::Config>(*f.cfg);
  bare->PrimaryHeaders.clear();
  config::sConfig().ReplaceConfig(bare);
  UpstreamServer cdn({.host = "127.0.0.2"});
  const std::string body = "sent on";
  cdn.Serve("/cdn/pkg.msi", {.body = body});
  f.up.Serve("/pkg.msi", {.status = 302, .headers = {{"Location", cdn.URL("/cdn/pkg.msi")}}});
  const std::string url = f.up.URL("/pkg.msi"), sum = Sha256(body);
  const std::map<std::string, std::string> credentials = {{"Authorization", "Bearer s3cret"},
                                                          {"Cookie", "sid=c00kie"},
                                                          {"Proxy-Authorization", "Basic cHJveHk="},
                                                          {"X-Api-Key", "k3y"},
                                                          {"X-Auth-Token", "t0ken"}};
  model::HeaderMap headers{{"Url", {url}},           {"Checksumtype", {"SHA256"}},
                           {"Checksumvalue", {sum}}, {"Endpointid", {"ep-1"}},
                           {"Hostname", {"host-1"}}, {"Forcedownload", {"false"}},
                           {"X-Trace", {"t1"}}};
  for (const auto& [name, value] : credentials) headers[name] = {value};
  f.m->Download(url, sum, "SHA256", "ep-1", headers);
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  EXPECT_EQ(f.Rec(url, sum)->Status, "Downloaded");
  const auto first = f.up.RequestsFor("/pkg.msi"), sent = cdn.RequestsFor("/cdn/pkg.msi");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  for (const auto& [name, value] : credentials) {
    EXPECT_EQ(first[0].Header(name), value) << name;
    EXPECT_EQ(sent[0].Header(name), "") << name;
  }
  for (const auto& r : {first[0], sent[0]}) {
    EXPECT_EQ(r.Header("X-Trace"), "t1") << r.target;
    for (const char* own :
         {"url", "checksumType", "checksumValue", "endpointID", "hostName", "forceDownload"}) {
      EXPECT_EQ(r.Header(own), "") << r.target << ": " << own;
    }
  }
  config::sConfig().ReplaceConfig(f.cfg);
}

TEST(LookUpPackage, ReportsTheRecordWhenTheFileCannotBeServed) {
  Fixture f;
  const std::string url = "http://127.0.0.1:1/p.msi", sum = "abc";
  EXPECT_EQ(f.m->LookUpPackage(url, sum, "MD5", "ep"),
            model::PackageLookup{model::PackageState::Missing});
  PackageDetails rec;
  rec.Checksum = sum;
  rec.HashAlgorithm = "MD5";
  rec.FileLocation = f.Key(url, sum, "MD5");
  rec.Filename = "p.msi";
  rec.DownloadPath = f.dl;
  rec.Status = "Downloaded";
  ASSERT_FALSE(f.cat->AddPackageRecord(rec, {}));
  // Removed behind the gateway's back: not served, and the record is left as it is.
  EXPECT_EQ(f.m->LookUpPackage(url, sum, "MD5", "ep"),
            model::PackageLookup{model::PackageState::Missing});
  EXPECT_EQ(f.cat->GetPackageRecord(rec.FileLocation, {})->Status, "Downloaded");
  EXPECT_EQ(f.log->Find("DEBUG", "package is not found at location " + rec.FileLocation).size(),
            1u);
  fs::create_directories(f.Dir(sum, "MD5"));
  std::ofstream(rec.FileLocation) << "p";
  rec.Deleted = true;
  ASSERT_FALSE(f.cat->UpdatePackageRecord(rec, {}));
  // A removed record that still says "Downloaded": neither served nor fetched again.
  EXPECT_EQ(f.m->LookUpPackage(url, sum, "MD5", "ep"),
            (model::PackageLookup{model::PackageState::Unusable, "", "Downloaded"}));
  EXPECT_EQ(f.queue.Size(), 0u);
}

// A downloaded package with its file; returns its catalogue key.
std::string Hosted(Fixture& f, const std::string& name) {
  const std::string body = "served " + name;
  f.up.Serve("/" + name, {.body = body});
  f.m->Download(f.up.URL("/" + name), Sha256(body), "SHA256", "ep", {});
  return f.Key(f.up.URL("/" + name), Sha256(body));
}

TEST(ServeCount, ConcurrentServesAreAllCounted) {
  Fixture f;
  const std::string key = Hosted(f, "popular.msi");
  const std::string url = f.up.URL("/popular.msi"), sum = Sha256("served popular.msi");
  const util::Time before = util::Now();
  // Two readers of the queue at once, as after a restart of the run cycle.
  auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&, ctx = ctx] { f.m->UpdatePackageServeCount(f.queue, ctx); });
  constexpr int kServes = 200;
  std::vector<std::thread> ts;
  for (int i = 0; i < kServes; ++i)
    ts.emplace_back([&] {
      EXPECT_EQ(f.m->LookUpPackage(url, sum, "SHA256", "ep").state, model::PackageState::Hosted);
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(WaitFor([&] { return f.cat->GetPackageRecord(key, {})->ServeCount == kServes; }));
  cancel();
  for (auto& t : readers) t.join();
  auto rec = f.cat->GetPackageRecord(key, {});
  EXPECT_EQ(rec->ServeCount, kServes);
  EXPECT_GE(rec->LastAccessedTimeStampUTC, before);
  EXPECT_EQ(f.log->Find("INFO", "updatePackageServeCount absPath " + key).size(),
            static_cast<std::size_t>(kServes));
}

// With two counters (two run cycles overlap at a restart), one may find the burst it was gathering
// taken by the other: it goes on waiting instead of answering empty, which reads as closed and
// ended that counter, leaving serves uncounted until the next cycle.
TEST(ServeCount, ACounterWhoseBurstWasTakenWaitsForTheNext) {
  servecount::Queue q(100);
  ASSERT_TRUE(q.Offer("a"));
  auto got = std::async(std::launch::async, [&] { return q.ReceiveAll({}, 300ms); });
  std::this_thread::sleep_for(100ms);       // the counter gathers
  ASSERT_TRUE(q.TryReceive().has_value());  // the other counter takes the burst
  std::this_thread::sleep_for(500ms);       // the gathering is over
  ASSERT_TRUE(q.Offer("b"));
  auto serves = got.get();
  ASSERT_EQ(serves.size(), 1u);
  EXPECT_EQ(serves[0].FileLocation, "b");
}

TEST(ServeCount, AFullQueueNeverHoldsTheRequestAndMergesServesWithoutTasks) {
  Fixture f(3, 1, /*queueCapacity=*/1);
  const std::string key = Hosted(f, "burst.msi");
  const std::string other = Hosted(f, "other.msi");
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  const std::size_t threads = f.pool.Threads();
  const std::string url = f.up.URL("/burst.msi"), sum = Sha256("served burst.msi");
  // No reader: the first package waits in the queue with all its serves counted in one entry; the
  // queue is then full, and the other package's serve is merged past it.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(f.m->LookUpPackage(url, sum, "SHA256", "ep").state, model::PackageState::Hosted);
  EXPECT_EQ(
      f.m->LookUpPackage(f.up.URL("/other.msi"), Sha256("served other.msi"), "SHA256", "ep").state,
      model::PackageState::Hosted);
  EXPECT_EQ(f.queue.Size(), 1u);
  EXPECT_EQ(f.queue.Merged(), 1u);
  EXPECT_EQ(f.pool.Threads(), threads);
  EXPECT_EQ(f.pool.Queued() + f.pool.UnderWay(), 0u);
  EXPECT_EQ(f.cat->GetPackageRecord(key, {})->ServeCount, 0);
  f.queue.Close();
  const util::Time before = util::Now();
  f.m->UpdatePackageServeCount(f.queue,
                               contextutil::Context::Background());  // drains, then returns
  auto rec = f.cat->GetPackageRecord(key, {}).value();
  EXPECT_EQ(rec.ServeCount, 50);
  EXPECT_GE(rec.LastAccessedTimeStampUTC, before);
  EXPECT_EQ(f.cat->GetPackageRecord(other, {})->ServeCount, 1);
}

// A hosted file is looked for on disk once per window however many endpoints ask for it; one
// removed behind the gateway's back stops being served once the window has passed.
TEST(LookUpPackage, LooksForAHostedFileOncePerWindow) {
  Fixture f;
  const std::string key = Hosted(f, "hot.msi");
  const std::string url = f.up.URL("/hot.msi"), sum = Sha256("served hot.msi");
  for (auto window :
       {std::chrono::steady_clock::duration(1h), std::chrono::steady_clock::duration(20ms)}) {
    testsupport::FaultEnv env;
    std::atomic<int> looks{0};
    env.isRegularFile = [&](const std::string& path) {
      ++looks;
      return env.Target()->IsRegularFile(path);
    };
    auto m = f.Make(std::make_shared<purging::PackagePurger>(f.log, f.cfg, f.cat), nullptr, true,
                    &env, window);
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(m->LookUpPackage(url, sum, "SHA256", "ep").state, model::PackageState::Hosted);
    EXPECT_EQ(looks, 1);
    if (window == std::chrono::steady_clock::duration(1h)) continue;
    const std::string file = f.cat->GetPackageRecord(key, {})->FileLocation;
    const std::string bytes = ReadFile(file);
    fs::remove(file);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(m->LookUpPackage(url, sum, "SHA256", "ep"),
              model::PackageLookup{model::PackageState::Missing});
    std::ofstream(file, std::ios::binary) << bytes;
  }
}

// The counter takes a burst whole: one entry per package, in the order first served, queued and
// merged serves added up; a counter parked on an empty queue is woken by the next serve.
TEST(ServeCount, TheCounterTakesABurstMergedPerPackageInOrder) {
  servecount::Queue q(3);
  // Repeats join their package's entry; "d" and "e" come past the capacity of three packages.
  for (const char* loc : {"b", "a", "b", "c", "d", "c", "e", "a", "b", "d"})
    ASSERT_TRUE(q.Offer(loc));
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Merged(), 2u);
  auto got = q.ReceiveAll({}, 0ms);
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const auto& serve : got) counts.emplace_back(serve.FileLocation, serve.Count);
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"b", 3}, {"a", 2}, {"c", 2}, {"d", 2}, {"e", 1}}));
  EXPECT_EQ(q.Size() + q.Merged(), 0u);

  for (int round = 0; round < 20;
       ++round) {  // each round parks the counter first, then serves once
    auto taken = std::async(std::launch::async, [&] { return q.ReceiveAll(); });
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(q.Offer("d"));
    ASSERT_EQ(taken.wait_for(60s), std::future_status::ready);
    auto d = taken.get();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].Count, 1);
  }
  q.Close();
  EXPECT_TRUE(q.ReceiveAll().empty());
}

TEST(ServeCount, AServeRacingAPurgeIsNotLost) {
  Fixture f;
  const std::string key = Hosted(f, "contended.msi");
  purging::PackagePurger p(f.log, f.cfg, f.cat);
  auto picked = f.cat->GetPackageRecord(key, {}).value();
  std::vector<std::thread> ts;
  for (int i = 0; i < 100; ++i)
    ts.emplace_back([&] { EXPECT_FALSE(f.m->updatePackageServeCount(key)); });
  EXPECT_FALSE(p.DeletePackage(picked));
  for (auto& t : ts) t.join();
  auto rec = f.cat->GetPackageRecord(key, {}).value();
  EXPECT_EQ(rec.ServeCount, 100);
  EXPECT_EQ(rec.Status, "DoesNotExists");
  EXPECT_TRUE(rec.Deleted);
}

TEST(ServeCount, AnUnknownLocationIsReportedAndNotCounted) {
  Fixture f;
  EXPECT_FALSE(f.m->updatePackageServeCount("/nowhere/x.msi"));
  auto lines = f.log->Find("ERROR",
                           "panic recovered updatePackageServeCount with error: Package not found "
                           "in db, file location : /nowhere/x.msi");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, "updatePackageServeCount");
  EXPECT_EQ(lines[0].txn, "GATEWAY-PLUGIN");
}

TEST(ServeCount, TheReaderStopsWhenItsContextIsCancelled) {
  Fixture f;
  auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
  auto done = std::async(std::launch::async,
                         [&, ctx = ctx] { f.m->UpdatePackageServeCount(f.queue, ctx); });
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  cancel();
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

// The record of a fetch a run left in progress an hour ago.
PackageDetails InProgress(Fixture& f, const std::string& url, const std::string& sum,
                          const std::string& headers = "{}") {
  PackageDetails stuck;
  stuck.Checksum = sum;
  stuck.HashAlgorithm = "SHA256";
  stuck.RequestedURL = url;
  stuck.FileLocation = f.Key(url, sum);
  stuck.Status = "Downloading";
  stuck.Headers = headers;
  stuck.DownloadPath = f.dl;
  stuck.DownloadTimeStampUTC = util::Now() - 3600s;
  return stuck;
}

TEST(ResumeDownloads, RestartsInterruptedDownloadsWithTheirHeaders) {
  Fixture f;
  const std::string body = "resumed";
  f.up.Serve("/r.msi", {.body = body});
  const std::string url = f.up.URL("/r.msi"), sum = Sha256(body);
  PackageDetails stuck = InProgress(f, url, sum, R"({"X-Trace":["t1"]})");
  ASSERT_FALSE(f.cat->AddPackageRecord(stuck, {}));
  PackageDetails broken = stuck;
  broken.Checksum = "deadbeef";
  broken.FileLocation = f.Key(url, "deadbeef");
  broken.Headers = "not json";
  ASSERT_FALSE(f.cat->AddPackageRecord(broken, {}));

  f.m->ResumeDownloads();
  ASSERT_TRUE(f.pool.WaitIdle(60s));

  auto rec = f.Rec(url, sum);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "Downloaded");
  EXPECT_GT(rec->DownloadTimeStampUTC, stuck.DownloadTimeStampUTC);
  auto reqs = f.up.RequestsFor("/r.msi");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Trace"), "t1");
  auto started = f.log->Find("INFO", "downloading package in go-routine checksum: " + sum);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].txn, "");  // no endpoint
  auto bad = f.log->Find("ERROR", "failed to download package: ");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].code, "FailedTODownloadPAckage");
  EXPECT_EQ(bad[0].txn, "deadbeef");
}

// A clock set back after a run left downloads in progress puts their start in the future: they are
// resumed all the same, like those of the current second, and their times count from now.
TEST(ResumeDownloads, DownloadsStartedInTheFutureOrThisSecondAreResumed) {
  Fixture f;
  struct Case {
    const char* name;
    std::chrono::seconds start;  // from now
  };
  std::vector<std::pair<Case, std::pair<std::string, std::string>>>
      asked;  // case, url and checksum
  for (const Case c :
       {Case{"a day ahead", 24h}, Case{"a year ahead", 365 * 24h}, Case{"this second", 0s}}) {
    const std::string body = std::string("resumed ") + c.name;
    const std::string path = "/future-" + std::to_string(asked.size()) + ".msi";
    f.up.Serve(path, {.body = body});
    PackageDetails stuck = InProgress(f, f.up.URL(path), Sha256(body));
    stuck.DownloadTimeStampUTC = util::Now() + c.start;
    stuck.LastAccessedTimeStampUTC = stuck.DownloadTimeStampUTC;
    ASSERT_FALSE(f.cat->AddPackageRecord(stuck, {}));
    asked.push_back({c, {f.up.URL(path), Sha256(body)}});
  }
  f.m->ResumeDownloads();
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  for (const auto& [c, which] : asked) {
    SCOPED_TRACE(c.name);
    auto rec = f.Rec(which.first, which.second);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, "Downloaded");
    EXPECT_LE(rec->DownloadTimeStampUTC, util::Now());
    EXPECT_LE(rec->LastAccessedTimeStampUTC, util::Now());
  }
}

// A run that dies (or loses its database) leaves files no stored record names: fetched after the
// catalogue's last write to disk, or temporary. The next run adopts every file whose bytes match
// its folder's checksum as hosted and removes the others, in the background, content by content;
// a request for a content found on disk is answered from it, never by a fetch.
TEST(ResumeDownloads, FilesNoRecordNamesAreAdoptedWhenTheyVerifyAndRemovedOtherwise) {
  Fixture f;
  downloadmanager::StartupRecovery recovery;
  f.recovery = &recovery;
  auto m = f.Make(std::make_shared<purging::PackagePurger>(f.log, f.cfg, f.cat));
  auto put = [&](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  };
  auto record = [&](const std::string& sum, const std::string& name, const std::string& status) {
    PackageDetails p;
    p.Checksum = sum;
    p.HashAlgorithm = "SHA256";
    p.RequestedURL = "http://upstream.invalid/" + name;
    p.FileLocation = platform::JoinPath(f.Dir(sum), name);
    p.Filename = status == "Downloaded" ? name : "";
    p.Status = status;
    p.DownloadPath = f.dl;
    ASSERT_FALSE(f.cat->AddPackageRecord(p, {}));
  };
  const std::string hosted = platform::JoinPath(f.Dir("aaaa"), "hosted.msi");
  put(hosted, "hosted");
  record("aaaa", "hosted.msi", "Downloaded");
  const std::string partial = platform::JoinPath(f.Dir("aaaa"), downloader::NewPartialName());
  put(partial, "half");
  // Fetched whole just before the crash: no record, bytes that match.
  const std::string kept = "fetched before the crash";
  const std::string unrecorded = platform::JoinPath(f.Dir(Sha256(kept)), "kept.msi");
  put(unrecorded, kept);
  // Damaged on disk, or a record that never finished beside a file that does not verify.
  const std::string damaged = platform::JoinPath(f.Dir(Sha256("the real bytes")), "damaged.msi");
  put(damaged, "the real bytez");
  const std::string blacklisted = platform::JoinPath(f.Dir("cccc"), "failed.msi");
  put(blacklisted, "stale");
  record("cccc", "failed.msi", "Blacklisted");
  const std::string byURL =
      platform::JoinPath(f.Dir(Sha256("a url"), "NONE"), "x.msi");  // cannot be verified
  put(byURL, "anything");
  const std::string foreign = platform::JoinPath(platform::JoinPath(f.dl, "notes"), "readme.txt");
  put(foreign, "not a package");

  // The pool is busy: the recovery waits in its queue, and so do requests for its content.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t i = 0; i < f.pool.Workers(); ++i)
    ASSERT_TRUE(f.pool.Submit({[released] { released.wait(); }, {}}));
  recovery.Owe();
  m->ResumeDownloads();
  EXPECT_EQ(f.log->Find("INFO", "recovering 5 packages found on disk that no record names").size(),
            1u);
  const std::string otherURL = f.up.URL("/elsewhere/kept.msi");
  EXPECT_TRUE(m->JoinDownload(otherURL, Sha256(kept), "SHA256", "ep", {}, false));
  EXPECT_FALSE(m->JoinDownload(f.up.URL("/new.msi"), Sha256("new"), "SHA256", "ep", {}, false));
  release.set_value();
  ASSERT_TRUE(f.pool.WaitIdle(60s));

  EXPECT_TRUE(fs::exists(hosted));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(damaged));
  EXPECT_FALSE(fs::exists(blacklisted));
  EXPECT_FALSE(fs::exists(byURL));
  auto adopted = f.cat->GetPackageRecord(unrecorded, {});
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->Status, "Downloaded");
  EXPECT_EQ(adopted->Filename, "kept.msi");
  EXPECT_EQ(adopted->FileSizeInBytes, static_cast<std::int64_t>(kept.size()));
  EXPECT_EQ(util::UnixSeconds(adopted->DownloadTimeStampUTC),
            util::UnixSeconds(std::chrono::time_point_cast<util::Time::duration>(
                std::chrono::file_clock::to_sys(fs::last_write_time(unrecorded)))));
  // The request that came meanwhile has its own record of the adopted file; nothing was fetched.
  EXPECT_EQ(m->LookUpPackage(otherURL, Sha256(kept), "SHA256", "ep"),
            HostedAt("/file/" + unrecorded));
  EXPECT_TRUE(f.up.Requests().empty());
  // The damaged package is fetched again when it is asked for.
  f.up.Serve("/damaged.msi", {.body = "the real bytes"});
  m->Download(f.up.URL("/damaged.msi"), Sha256("the real bytes"), "SHA256", "ep", {});
  EXPECT_EQ(ReadFile(damaged), "the real bytes");
  // Later cycles of the same process do not recover again.
  put(blacklisted, "stale");
  m->ResumeDownloads();
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  EXPECT_TRUE(fs::exists(blacklisted));
}

// Before anything is fetched, a whole file of the content in its folder is verified and used.
TEST(Download, AFileOfTheContentOnDiskIsUsedInsteadOfAFetch) {
  Fixture f;
  const std::string body = "already here";
  const std::string sum = Sha256(body);
  fs::create_directories(f.Dir(sum));
  std::ofstream(platform::JoinPath(f.Dir(sum), "here.msi")) << body;
  f.up.Serve("/there/other-name.msi", {.body = body});
  const std::string url = f.up.URL("/there/other-name.msi");
  f.m->Download(url, sum, "SHA256", "ep", {});
  EXPECT_TRUE(f.up.Requests().empty());
  auto rec = f.Rec(url, sum);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "Downloaded");
  EXPECT_EQ(ReadFile(utils::PackageFilePath(*rec)), body);
}

// A new cycle (after a reload) resumes what records say is in progress; a fetch that outlived the
// cycle before runs still and is left to finish, with no error and no second fetch.
TEST(ResumeDownloads, AFetchStillRunningIsLeftToItselfWithoutAnError) {
  Fixture f;
  const std::string body = "still running";
  std::mutex gm;
  std::condition_variable gcv;
  bool open = false;
  f.up.Handle("/running.msi", [&](const RecordedRequest&) {
    std::unique_lock lock(gm);
    gcv.wait_for(lock, 60s, [&] { return open; });
    return Reply{.body = body};
  });
  const std::string url = f.up.URL("/running.msi"), sum = Sha256(body);
  ASSERT_TRUE(f.m->StartDownload(url, sum, "SHA256", "ep-1", {}, false));
  // In progress, and older than now by a whole second: what the next cycle resumes.
  ASSERT_TRUE(WaitFor([&] {
    auto rec = f.Rec(url, sum);
    return rec && rec->Status == "Downloading" &&
           !f.cat->GetStaleDownloadingPackages(util::Now())->empty();
  }));

  f.m->ResumeDownloads();
  {
    std::lock_guard lock(gm);
    open = true;
  }
  gcv.notify_all();
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  EXPECT_TRUE(f.log->Find("ERROR", "").empty()) << f.log->Find("ERROR", "")[0].message;
  EXPECT_EQ(f.up.RequestsFor("/running.msi").size(), 1u);
  EXPECT_EQ(f.Rec(url, sum)->Status, "Downloaded");
}

TEST(ResumeDownloads, NothingToResume) {
  Fixture f;
  f.m->ResumeDownloads();
  EXPECT_EQ(f.log->Find("INFO", "no stale downloading packages found").size(), 1u);
}

}  // namespace

namespace {

// Hosts `body` under /a/<name>; the same path with "?token=fresh" (a signed URL with a new token,
// stored under the same file name) answers `second`. Returns the hosted file.
std::string HostA(Fixture& f, const std::string& name, const std::string& body, Reply second) {
  f.up.Handle("/a/" + name, [body, second](const RecordedRequest& r) {
    return r.target.find("token=fresh") != std::string::npos ? second : Reply{.body = body};
  });
  f.m->Download(f.up.URL("/a/" + name), Sha256(body), "SHA256", "ep-a", {});
  EXPECT_EQ(f.Rec(f.up.URL("/a/" + name), Sha256(body))->Status, "Downloaded");
  return platform::JoinPath(f.Dir(Sha256(body)), name);
}

// A forced fetch of another URL naming the same checksum (a signed URL with a fresh token, a
// mirror under another name) that fails leaves the hosted package of that checksum served, byte
// for byte.
TEST(Download, AFailedForcedFetchOfTheSameChecksumLeavesTheHostedFileAlone) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"forbidden", {.status = 403}},
      {"not found", {.status = 404}},
      {"wrong bytes", {.body = "not the package"}},
      {"hang-up", {.hangUp = true}},
  };
  for (const auto& c : cases) {
    for (const bool sameName : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (sameName ? ", same file name" : ", other file name"));
      Fixture f(/*retry=*/2, 0);
      const std::string body = "the hosted package";
      const std::string file = HostA(f, "pkg.msi", body, c.reply);
      const std::string urlA = f.up.URL("/a/pkg.msi"), sum = Sha256(body);
      std::string urlB = f.up.URL("/a/pkg.msi?token=fresh");
      if (!sameName) {
        f.up.Serve("/mirror/pkg-copy.msi", c.reply);
        urlB = f.up.URL("/mirror/pkg-copy.msi");
      }

      ASSERT_TRUE(f.m->StartDownload(urlB, sum, "SHA256", "ep-b", {}, /*force=*/true));
      ASSERT_TRUE(f.pool.WaitIdle(60s));

      EXPECT_EQ(f.Rec(urlB, sum)->Status, "Blacklisted");
      EXPECT_EQ(f.m->LookUpPackage(urlA, sum, "SHA256", "ep-a"), HostedAt("/file/" + file));
      EXPECT_EQ(ReadFile(file), body);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(f.Dir(sum)))
        names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"pkg.msi"});  // no temporary file left behind
    }
  }
  // A checksum with nothing hosted loses its directory with its last failed fetch.
  Fixture f(/*retry=*/1, 0);
  f.up.Serve("/c/pkg.msi", {.status = 404});
  f.m->Download(f.up.URL("/c/pkg.msi"), Sha256("never"), "SHA256", "ep", {});
  EXPECT_FALSE(fs::exists(f.Dir(Sha256("never"))));
}

// A hosted content is served for every URL that names it, at once and with nothing fetched: a
// signed URL of another endpoint names the same file, another file name gets the same bytes under
// its own name. Each URL's record is its own (serves, last access); "forceDownload" fetches its
// URL all the same, and a content known by its URL alone (NONE) is not shared.
TEST(ServeHostedContent, EveryURLOfAHostedContentIsServedFromTheStoredBytes) {
  Fixture f;
  const std::string body = "shared installer";
  const std::string file = HostA(f, "pkg.msi", body, {.body = body});
  const std::string sum = Sha256(body);
  const std::size_t fetches = f.up.Requests().size();

  const std::string signedURL = f.up.URL("/a/pkg.msi?sig=endpoint-7");
  EXPECT_EQ(f.m->LookUpPackage(signedURL, sum, "SHA256", "ep-7").state,
            model::PackageState::Missing);
  EXPECT_EQ(f.m->ServeHostedContent(signedURL, sum, "SHA256", "ep-7"), "/file/" + file);
  auto own = f.Rec(signedURL, sum);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Status, "Downloaded");
  EXPECT_EQ(own->RequestedURL, signedURL);
  EXPECT_EQ(own->ServeCount, 0);
  EXPECT_EQ(utils::PackageFilePath(*own), file);
  // Its later requests hit its own record.
  EXPECT_EQ(f.m->LookUpPackage(signedURL, sum, "SHA256", "ep-7"), HostedAt("/file/" + file));
  std::vector<std::string> served;
  while (auto s = f.queue.TryReceive()) served.push_back(s->FileLocation);
  EXPECT_EQ(served, std::vector<std::string>{f.Key(signedURL, sum)});

  const std::string renamed = f.up.URL("/mirror/setup-v2.msi");
  const std::string copy = platform::JoinPath(f.Dir(sum), "setup-v2.msi");
  EXPECT_EQ(f.m->ServeHostedContent(renamed, sum, "SHA256", "ep-8"), "/file/" + copy);
  EXPECT_EQ(ReadFile(copy), body);
  EXPECT_TRUE(fs::equivalent(copy, file));  // one copy of the bytes on disk
  EXPECT_EQ(f.up.Requests().size(), fetches);
  // A link counts once in the folder's size.
  std::string big(3 << 20, 'b');
  const std::string bigFile = HostA(f, "big.bin", big, {.body = big});
  EXPECT_EQ(f.m->ServeHostedContent(f.up.URL("/m/big-copy.bin"), Sha256(big), "SHA256", "ep"),
            "/file/" + platform::JoinPath(f.Dir(Sha256(big)), "big-copy.bin"));
  EXPECT_EQ(platform::Env::Default()->DirSizeInMB(f.dl).first, 3);

  // Known by its URL alone, a NONE package is never served for another URL.
  EXPECT_EQ(f.m->ServeHostedContent(signedURL, sum, "NONE", "ep"), "");
  EXPECT_EQ(f.m->ServeHostedContent(f.up.URL("/a/pkg.msi"), Sha256("not hosted"), "SHA256", "ep"),
            "");

  // Forced, the URL is fetched again.
  f.up.Serve("/forced/pkg.msi", {.body = body});
  ASSERT_TRUE(
      f.m->StartDownload(f.up.URL("/forced/pkg.msi"), sum, "SHA256", "ep-9", {}, /*force=*/true));
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  EXPECT_EQ(f.up.RequestsFor("/forced/pkg.msi").size(), 1u);
  EXPECT_EQ(f.Rec(f.up.URL("/forced/pkg.msi"), sum)->Status, "Downloaded");
}

// A file being sent keeps its bytes while another URL of the same checksum fetches it again: the
// new copy takes the name in one step once verified.
TEST(Download, AReaderOfTheHostedFileKeepsItsBytesWhileAnotherURLFetchesIt) {
  Fixture f;
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  const std::string file =
      HostA(f, "big.bin", body, {.body = body, .chunkSize = 16 * 1024, .chunkDelay = 20ms});
  const std::string urlB = f.up.URL("/a/big.bin?token=fresh"), sum = Sha256(body);

  auto reader = platform::OpenReadOnly(file);  // as the "/file/" handler holds it
  ASSERT_TRUE(reader) << reader.error().Text();
  std::string got(body.size() / 2, '\0');
  ASSERT_EQ(*(*reader)->ReadAt(got.data(), got.size(), 0), got.size());
  ASSERT_TRUE(f.m->StartDownload(urlB, sum, "SHA256", "ep-b", {}, /*force=*/true));
  // Until the new copy is being written (a temporary file, or the hosted name cut short).
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    if (fs::file_size(file, ec) < body.size()) return true;
    for (const auto& e : fs::directory_iterator(f.Dir(sum), ec)) {
      if (utils::IsTemporaryName(e.path().filename().string())) return true;
    }
    return false;
  }));
  std::string rest(body.size() - got.size(), '\0');
  EXPECT_EQ(*(*reader)->ReadAt(rest.data(), rest.size(), got.size()), rest.size());
  EXPECT_TRUE(got + rest == body) << "the reader saw other bytes";
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  EXPECT_TRUE(ReadFile(file) == body);
  EXPECT_EQ(f.Rec(urlB, sum)->Status, "Downloaded");
}

// A temporary file left by a fetch that died with an earlier run goes with the next fetch of its
// content, and so does a file in the package folder that is not the content.
TEST(Download, TemporaryFilesOfADeadRunAreRemovedByTheNextAttempt) {
  Fixture f;
  const std::string body = "resumed package";
  const std::string url = f.up.URL("/left/pkg.msi"), sum = Sha256(body);
  f.up.Serve("/left/pkg.msi", {.body = body});
  fs::create_directories(f.Dir(sum));
  const std::string left = platform::JoinPath(f.Dir(sum), downloader::NewPartialName());
  std::ofstream(left) << "half a pack";
  const std::string unrelated = platform::JoinPath(f.Dir(sum), "notes.txt");
  std::ofstream(unrelated) << "not the package";
  f.m->Download(url, sum, "SHA256", "ep", {});
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(unrelated));
  EXPECT_EQ(ReadFile(platform::JoinPath(f.Dir(sum), "pkg.msi")), body);
}

// The default retry delay is 0: the stale cut-off lies after every pass, so without knowing which
// downloads still run the cleanup would remove each of them.
TEST(Download, ATricklingDownloadOutlivesStaleCleanupPasses) {
  Fixture f(/*retry=*/3, /*delay=*/0);
  std::string body(64 * 1024, 't');
  f.up.Serve("/trickle.msi", {.body = body, .chunkSize = 4096, .chunkDelay = 30ms});
  const std::string url = f.up.URL("/trickle.msi"), sum = Sha256(body);
  auto purger = std::make_shared<purging::PackagePurger>(f.log, f.cfg, f.cat, f.reg);
  cleanup::StaleDownloadCleanup sweeper(f.log, f.cfg, f.cat, purger, f.reg);

  auto done = std::async(std::launch::async, [&] { f.m->Download(url, sum, "SHA256", "ep", {}); });
  ASSERT_TRUE(WaitFor([&] { return !f.up.RequestsFor("/trickle.msi").empty(); }));
  EXPECT_FALSE(sweeper.cleanStaleDownloads());
  auto mid = f.Rec(url, sum);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->Status, "Downloading");
  EXPECT_FALSE(mid->Deleted);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.Rec(url, sum)->Status, "Downloaded");
  EXPECT_EQ(ReadFile(platform::JoinPath(f.Dir(sum), "trickle.msi")), body);
  EXPECT_EQ(f.up.RequestsFor("/trickle.msi").size(), 1u);
}

// A download task that finds its package fetched meanwhile serves nothing, so it counts nothing.
TEST(Download, FindingThePackageFetchedMeanwhileCountsNoServe) {
  Fixture f;
  const std::string key = Hosted(f, "already.msi");
  const auto before = f.cat->GetPackageRecord(key, {}).value();
  f.m->Download(f.up.URL("/already.msi"), Sha256("served already.msi"), "SHA256", "ep", {});
  EXPECT_EQ(f.up.RequestsFor("/already.msi").size(), 1u);
  EXPECT_EQ(f.queue.Size() + f.queue.Merged(), 0u);
  EXPECT_EQ(f.cat->GetPackageRecord(key, {}).value(), before);
}

// Downloads wait in the pool's queue without a thread each; a queued package reads as being
// downloaded and is neither queued nor fetched twice.
TEST(StartDownload, QueuedDownloadsAreInProgressAndNeverQueuedTwice) {
  Fixture f;
  fiber::WorkerPool one(1);
  auto m = f.Make(nullptr, &one);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(one.Submit({[released] { released.wait(); }, {}}));  // holds the only worker
  ASSERT_TRUE(WaitFor([&] { return one.Running() == 1; }));

  constexpr int kPackages = 20;
  std::vector<std::string> urls, sums;
  for (int i = 0; i < kPackages; ++i) {
    const std::string body = "queued " + std::to_string(i);
    f.up.Serve("/q" + std::to_string(i), {.body = body});
    urls.push_back(f.up.URL("/q" + std::to_string(i)));
    sums.push_back(Sha256(body));
    EXPECT_TRUE(m->StartDownload(urls[i], sums[i], "SHA256", "ep", {}, false));
  }
  EXPECT_EQ(one.Queued(), static_cast<std::size_t>(kPackages));
  EXPECT_EQ(one.Threads(), 1u);
  EXPECT_EQ(m->LookUpPackage(urls[3], sums[3], "SHA256", "ep"),
            model::PackageLookup{model::PackageState::Downloading});
  EXPECT_TRUE(m->IsExistsInCache("SHA256", sums[3], urls[3]));
  EXPECT_FALSE(m->StartDownload(urls[3], sums[3], "SHA256", "ep2", {}, false));
  EXPECT_EQ(one.Queued(), static_cast<std::size_t>(kPackages));

  release.set_value();
  ASSERT_TRUE(one.WaitIdle(60s));
  for (int i = 0; i < kPackages; ++i) {
    EXPECT_EQ(m->LookUpPackage(urls[i], sums[i], "SHA256", "ep").state, model::PackageState::Hosted)
        << i;
    EXPECT_EQ(f.up.RequestsFor("/q" + std::to_string(i)).size(), 1u) << i;
    EXPECT_FALSE(f.reg->HasContent("SHA256", sums[i]));
  }
}

// Twenty endpoints ask for one slow package, each with its own signed URL, while another package
// is asked for: the slow one is fetched once by one worker, its requests wait without taking any,
// and the other package is fetched meanwhile.
TEST(StartDownload, ManyURLsOfOneSlowPackageHoldOneWorkerAndOneFetch) {
  Fixture f;
  f.limits.Window = std::chrono::hours(
      1);  // the held fetch never gives way to the waiting URLs, however loaded the machine
  fiber::WorkerPool two(2);
  auto m = f.Make(nullptr, &two);
  const std::string body = "slow package";
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  f.up.Handle("/slow/pkg.msi", [&](const RecordedRequest&) {
    opened.wait_for(60s);
    return Reply{.body = body};
  });
  f.up.Serve("/other.msi", {.body = "other"});
  const std::string sum = Sha256(body);
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i) {
    urls.push_back(f.up.URL("/slow/pkg.msi?sig=" + std::to_string(i)));
    ASSERT_TRUE(m->StartDownload(urls.back(), sum, "SHA256", "ep-" + std::to_string(i), {}, false));
  }
  ASSERT_TRUE(WaitFor([&] { return f.up.RequestsFor("/slow/pkg.msi").size() == 1; }));
  ASSERT_TRUE(m->StartDownload(f.up.URL("/other.msi"), Sha256("other"), "SHA256", "ep", {}, false));
  EXPECT_TRUE(WaitFor([&] {
    return m->LookUpPackage(f.up.URL("/other.msi"), Sha256("other"), "SHA256", "ep").state ==
           model::PackageState::Hosted;
  }));
  EXPECT_EQ(m->LookUpPackage(urls[5], sum, "SHA256", "ep-5").state,
            model::PackageState::Downloading);
  EXPECT_LE(two.Threads(), 2u);
  open.set_value();
  ASSERT_TRUE(two.WaitIdle(60s));
  EXPECT_EQ(f.up.RequestsFor("/slow/pkg.msi").size(), 1u);
  const std::string file = platform::JoinPath(f.Dir(sum), "pkg.msi");
  for (const auto& u : urls)
    EXPECT_EQ(m->LookUpPackage(u, sum, "SHA256", "ep"), HostedAt("/file/" + file)) << u;
  EXPECT_FALSE(f.reg->HasContent("SHA256", sum));
}

// Stopping the pool drops the queued downloads and their registrations, and a download between
// its attempts ends without blacklisting its package: the next start resumes it.
TEST(StartDownload, StoppingThePoolLeavesNothingRegisteredAndBlacklistsNothing) {
  Fixture f(/*retry=*/3, /*delay=*/3600);
  fiber::WorkerPool one(1, /*fibers=*/1);  // the second fetch stays queued while the first pauses
  auto m = f.Make(nullptr, &one,
                  /*recordPauses=*/false);  // the real pause: a sleep the pool's stop ends
  f.up.Serve("/down.msi", {.status = 503});
  const std::string url = f.up.URL("/down.msi"), sum = Sha256("down");
  ASSERT_TRUE(m->StartDownload(url, sum, "SHA256", "ep", {}, false));
  ASSERT_TRUE(
      m->StartDownload(f.up.URL("/waiting.msi"), Sha256("waiting"), "SHA256", "ep", {}, false));
  ASSERT_TRUE(WaitFor([&] { return !f.up.RequestsFor("/down.msi").empty(); }));

  EXPECT_TRUE(one.Stop(60s));  // ends the hour-long pause at once
  EXPECT_FALSE(f.reg->HasContent("SHA256", sum));
  EXPECT_FALSE(f.reg->HasContent("SHA256", Sha256("waiting")));
  EXPECT_EQ(f.Rec(url, sum)->Status, "Downloading");
  EXPECT_TRUE(f.up.RequestsFor("/waiting.msi").empty());
  EXPECT_FALSE(m->StartDownload(url, sum, "SHA256", "ep", {}, false));
  EXPECT_FALSE(f.reg->HasContent("SHA256", sum));
}

// ---- fetches cut short ----

namespace resume {

using testsupport::FileOptions;
using testsupport::FileReply;
using testsupport::PatternBytes;

std::vector<std::string> TemporaryNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (utils::IsTemporaryName(e.path().filename().string()))
      out.push_back(e.path().filename().string());
  }
  return out;
}

// A transfer that is cut again and again but moves on every time is one attempt, however many
// pieces it takes; the log's last line for it says how often it resumed.
TEST(Download, AFetchThatKeepsMovingIsOneAttemptHoweverOftenItIsCut) {
  Fixture f(/*retry=*/1, /*delay=*/0);
  constexpr std::int64_t kSize = 6 << 20;
  f.up.ServeFile("/cut/pkg.msi", FileOptions{.size = kSize, .etag = "\"e1\"", .cutEvery = 2 << 20});
  const std::string url = f.up.URL("/cut/pkg.msi"), sum = Sha256(PatternBytes(0, kSize));
  f.m->Download(url, sum, "SHA256", "ep-1", {});
  auto rec = f.Rec(url, sum);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "Downloaded");
  EXPECT_EQ(rec->FileSizeInBytes, kSize);
  EXPECT_EQ(f.up.RequestsFor("/cut/pkg.msi").size(), 3u);
  EXPECT_LE(f.up.BodyBytesSent(), kSize);
  const auto last = f.log->Find("INFO", "resumed 2 times");
  ASSERT_EQ(last.size(), 1u) << f.log->Text();
  EXPECT_EQ(last[0].txn, "ep-1");
  EXPECT_NE(last[0].message.find("fetched " + url + ": 6.0 MiB"), std::string::npos)
      << last[0].message;
  EXPECT_TRUE(TemporaryNames(f.Dir(sum)).empty());
}

// What a fetch kept is continued by its next attempt, and goes with the blacklisting when every
// attempt has failed.
TEST(Download, WhatAFailedFetchKeptIsContinuedByEachAttemptAndRemovedWithTheBlacklisting) {
  Fixture f(/*retry=*/2, /*delay=*/0);
  constexpr std::int64_t kSize = 3 << 20, kCut = kSize / 2;
  auto served = std::make_shared<std::atomic<int>>(0);
  f.up.Handle("/flaky/pkg.msi", [served](const RecordedRequest& r) {
    if (served->fetch_add(1) == 0)
      return FileReply(r, FileOptions{.size = kSize, .etag = "\"f1\"", .cutEvery = kCut});
    return Reply{.status = 503, .body = "busy"};
  });
  const std::string url = f.up.URL("/flaky/pkg.msi"), sum = Sha256(PatternBytes(0, kSize));
  f.m->Download(url, sum, "SHA256", "ep", {});
  auto rec = f.Rec(url, sum);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "Blacklisted");
  const auto reqs = f.up.RequestsFor("/flaky/pkg.msi");
  ASSERT_EQ(reqs.size(), 3u);  // the cut one, its rest at once, the second attempt
  for (std::size_t i = 1; i < reqs.size(); ++i)
    EXPECT_EQ(reqs[i].Header("Range"), "bytes=" + std::to_string(kCut) + "-") << i;
  EXPECT_FALSE(fs::exists(f.Dir(sum))) << "the kept body went with the blacklisting";
}

// An upstream that ignores the range and drops every connection at the same point moves nothing on
// after its first answer: each attempt ends after an answer that started over, the pause follows,
// and the package is blacklisted after its attempts like any other failure.
TEST(Download, AnUpstreamThatStartsEveryAnswerOverIsBlacklistedAfterItsAttempts) {
  Fixture f(/*retry=*/3, /*delay=*/1);
  constexpr std::int64_t kSize = 4 << 20, kCut = 3 << 19;  // cut at 1.5 MiB
  f.up.ServeFile("/loop/pkg.msi",
                 FileOptions{.size = kSize, .etag = "\"l1\"", .ranges = false, .cutEvery = kCut});
  const std::string url = f.up.URL("/loop/pkg.msi"), sum = Sha256(PatternBytes(0, kSize));
  f.m->Download(url, sum, "SHA256", "ep", {});
  auto rec = f.Rec(url, sum);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "Blacklisted");
  EXPECT_EQ(rec->DownloadRetryCount, 3);
  EXPECT_EQ(f.up.RequestsFor("/loop/pkg.msi").size(), 4u)
      << "two in the first attempt, one in each later one";
  EXPECT_LE(f.up.BodyBytesSent(), 4 * kCut);
  EXPECT_EQ(f.Pauses(), (std::vector<std::chrono::seconds>{1s, 1s, 1s}));
  EXPECT_FALSE(fs::exists(f.Dir(sum))) << "the kept body went with the blacklisting";
}

// A run that ends in the middle of a fetch leaves its body and state on disk: the next run
// continues it while its record says it is being fetched, and removes it otherwise.
TEST(ResumeDownloads, AFetchCutShortByTheEndOfARunIsContinuedByTheNextWhileItsRecordIsInProgress) {
  constexpr std::int64_t kSize = 2 << 20, kHave = 700 * 1024;
  for (const bool inProgress : {true, false}) {
    SCOPED_TRACE(inProgress ? "record in progress" : "no record");
    Fixture f;
    downloadmanager::StartupRecovery recovery;
    f.recovery = &recovery;
    auto m = f.Make(std::make_shared<purging::PackagePurger>(f.log, f.cfg, f.cat));
    f.up.ServeFile("/run/pkg.msi", FileOptions{.size = kSize, .etag = "\"r1\""});
    const std::string url = f.up.URL("/run/pkg.msi"), sum = Sha256(PatternBytes(0, kSize));
    fs::create_directories(f.Dir(sum));
    downloader::PartialBody kept;
    kept.Path = platform::JoinPath(f.Dir(sum), downloader::NewPartialName());
    kept.URL = url;
    kept.ETag = "\"r1\"";
    kept.Total = kSize;
    std::ofstream(kept.Path, std::ios::binary) << PatternBytes(0, kHave);
    ASSERT_FALSE(downloader::SavePartialBody(kept));
    if (inProgress) {
      ASSERT_FALSE(f.cat->AddPackageRecord(InProgress(f, url, sum), {}));
    }
    recovery.Owe();
    m->ResumeDownloads();
    ASSERT_TRUE(f.pool.WaitIdle(60s));
    if (!inProgress) {
      EXPECT_TRUE(TemporaryNames(f.Dir(sum)).empty())
          << "nothing says the content is being fetched";
      m->Download(url, sum, "SHA256", "ep", {});
    }
    auto rec = f.Rec(url, sum);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, "Downloaded");
    EXPECT_EQ(ReadFile(platform::JoinPath(f.Dir(sum), "pkg.msi")), PatternBytes(0, kSize));
    const auto reqs = f.up.RequestsFor("/run/pkg.msi");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Range"), inProgress ? "bytes=" + std::to_string(kHave) + "-" : "")
        << f.log->Text();
    EXPECT_EQ(f.up.BodyBytesSent(), inProgress ? kSize - kHave : kSize);
    EXPECT_TRUE(TemporaryNames(f.Dir(sum)).empty());
  }
}

// Whatever name the upstream gives, the package is hosted in one fetch under a name the volume
// holds and housekeeping leaves alone: the URL's name when that is safe, else the checksum value.
// Another URL of the content with such a name is served from the same file.
TEST(Download, AnyNameTheUpstreamGivesIsStoredOrReplaced) {
#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  const std::string longName(300, 'n');
  const std::string partial = downloader::NewPartialName();
  auto disposition = [](const std::string& name) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Content-Disposition", "attachment; filename=\"" + name + "\""}};
  };
  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // empty: the checksum value
  } cases[] = {
      {"300-byte name", "/a/pkg.msi", disposition(longName + ".msi"), "pkg.msi"},
      {"empty name", "/b/pkg.msi", disposition(""), "pkg.msi"},
      {"dot", "/c/pkg.msi", disposition("."), "pkg.msi"},
      {"dot dot", "/d/pkg.msi", disposition(".."), "pkg.msi"},
      {"dot dot after a backslash", "/e/pkg.msi", disposition("x\\.."), "pkg.msi"},
      {"a temporary file's name", "/f/pkg.msi", disposition(partial), "pkg.msi"},
      {"a kept body's state", "/g/pkg.msi", disposition(partial + ".resume"), "pkg.msi"},
      {"a path", "/h/pkg.msi", disposition("dir/sub\\setup.msi"), "setup.msi"},
      {"a device name", "/i/pkg.msi", disposition("NUL"), kWindows ? "_NUL" : "NUL"},
      {"the URL's own name too long", "/j/" + longName, {}, ""},
      {"the URL's own name temporary", "/k/" + partial, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(/*retry=*/3, /*delay=*/0);
    const std::string body = "content of " + c.name;
    f.up.Serve(c.path, {.headers = c.headers, .body = body});
    const std::string url = f.up.URL(c.path), sum = Sha256(body);
    const std::string want = c.want.empty() ? sum : c.want;
    f.m->Download(url, sum, "SHA256", "ep", {});
    EXPECT_EQ(f.up.RequestsFor(c.path).size(), 1u);
    auto rec = f.Rec(url, sum);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, "Downloaded") << rec->ErrorMessage;
    EXPECT_EQ(rec->Filename, want);
    const std::string file = platform::JoinPath(f.Dir(sum), want);
    EXPECT_EQ(ReadFile(file), body);
    EXPECT_EQ(f.m->LookUpPackage(url, sum, "SHA256", "ep"), HostedAt("/file/" + file));
    EXPECT_TRUE(TemporaryNames(f.Dir(sum)).empty());
    EXPECT_EQ(f.m->ServeHostedContent(f.up.URL("/other/" + longName), sum, "SHA256", "ep"),
              "/file/" + file);
  }
}

}  // namespace resume

namespace bounded {

using resume::TemporaryNames;

constexpr std::int64_t kMiB = 1 << 20;

// Bytes of the regular files below `dir` (0 where it is not there), and of its temporary ones.
std::int64_t TreeBytes(const std::string& dir, bool temporaryOnly = false) {
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    if (temporaryOnly && !utils::IsTemporaryName(it->path().filename().string())) continue;
    const auto n = it->file_size(e);
    if (!e) total += static_cast<std::int64_t>(n);
  }
  return total;
}

// The largest sizes a folder reached while it was looked at, from a thread of its own.
class Peak {
 public:
  Peak(std::string folder, std::string packageDir)
      : thread_([this, folder, packageDir](std::stop_token st) {
          while (!st.stop_requested()) {
            folder_ = std::max(folder_.load(), TreeBytes(folder));
            partial_ = std::max(partial_.load(), TreeBytes(packageDir, /*temporaryOnly=*/true));
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  std::int64_t Folder() const { return folder_.load(); }
  std::int64_t Partial() const { return partial_.load(); }

 private:
  std::atomic<std::int64_t> folder_{0}, partial_{0};
  std::jthread thread_;
};

// A gate an upstream body waits at until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> reached{false};
  std::function<void()> Hold() {
    return [this] {
      reached = true;
      opened.wait_for(60s);
    };
  }
};

// A manager held to a size cap of `capMB`, with the process's disk budget and the real purger.
std::shared_ptr<downloadmanager::Manager> Capped(Fixture& f, std::int64_t capMB,
                                                 downloadmanager::DiskBudget::Options budget = {}) {
  auto c = std::make_shared<config::Config>(*f.cfg);
  c->MaxAllowedSizeInMBInt = capMB;
  f.cfg = c;
  f.budget = std::make_shared<downloadmanager::DiskBudget>(budget);
  return f.Make(std::make_shared<purging::PackagePurger>(f.log, f.cfg, f.cat, f.reg));
}

// Hosts `n` packages of `bytes` each through `m`; their records.
std::vector<PackageDetails> Host(Fixture& f, downloadmanager::Manager& m, int n,
                                 std::int64_t bytes) {
  std::vector<PackageDetails> out;
  for (int i = 0; i < n; ++i) {
    const std::string path = "/hosted" + std::to_string(i) + ".bin",
                      body = testsupport::PatternBytes(0, bytes, i + 1);
    f.up.Serve(path, {.body = body});
    const std::string url = f.up.URL(path), sum = Sha256(body);
    m.Download(url, sum, "SHA256", "ep-hosted", {});
    auto rec = f.Rec(url, sum);
    EXPECT_TRUE(rec && rec->Status == "Downloaded") << f.log->Text();
    if (rec) out.push_back(*rec);
  }
  return out;
}

void ExpectStillHosted(Fixture& f, const std::vector<PackageDetails>& hosted) {
  for (const auto& h : hosted) {
    auto rec = f.cat->GetPackageRecord(h.FileLocation, {});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, "Downloaded") << h.FileLocation;
    EXPECT_FALSE(rec->Deleted) << h.FileLocation;
    EXPECT_TRUE(fs::exists(h.FileLocation)) << h.FileLocation;
  }
}

// An upstream body that never ends and names no length, under a cap of 20 MiB: the fetch stops
// where the cap is, its bytes never make the purge of another fetch remove a hosted package, and
// it ends refused (reported to the agent, its file gone, the URL blacklisted after that attempt).
TEST(BoundedBody, AnEndlessBodyStopsAtTheCapEvictsNothingHostedAndIsRefused) {
  Fixture f(/*retry=*/3, /*delay=*/1);
  auto m = Capped(f, 20);
  auto hosted = Host(f, *m, 4, 5 * kMiB / 2);  // 10 MiB hosted, under the cap
  ASSERT_EQ(hosted.size(), 4u);

  Gate gate;
  f.up.Serve("/endless.iso", {.generatedSize = testsupport::kEndless,
                              .noLength = true,
                              .holdAfter = 18 * kMiB,
                              .hold = gate.Hold()});
  const std::string url = f.up.URL("/endless.iso"), sum = Sha256("any content");
  Peak peak(f.dl, f.Dir(sum));
  ASSERT_TRUE(m->StartDownload(url, sum, "SHA256", "ep-endless", {}, false));
  // Held with most of 18 MiB on disk: hosted and in flight together are past the cap.
  ASSERT_TRUE(WaitFor([&] { return gate.reached && TreeBytes(f.Dir(sum), true) >= 11 * kMiB; }))
      << f.log->Text();
  // Another fetch ends meanwhile and its purge pass weighs the folder against the cap.
  const std::string more = testsupport::PatternBytes(0, kMiB, 9);
  f.up.Serve("/more.bin", {.body = more});
  m->Download(f.up.URL("/more.bin"), Sha256(more), "SHA256", "ep-more", {});
  ASSERT_TRUE(WaitFor([&] {
    return !f.log->Find("INFO", "MaxAllowed size is 20 , nothing to do for now").empty();
  })) << f.log->Text();
  ExpectStillHosted(f, hosted);
  gate.open.set_value();
  ASSERT_TRUE(f.pool.WaitIdle(60s));

  // The body stopped at the cap (as a size probe counts it: 20 MiB and a fraction pass) and the
  // folder never held more than the hosted packages and that.
  const std::int64_t most = downloadmanager::DiskBudget::MaxPackageBytes(20);
  EXPECT_GE(peak.Partial(), 11 * kMiB);
  EXPECT_LE(peak.Partial(), most);
  EXPECT_LE(peak.Folder(), 11 * kMiB + most);
  EXPECT_LE(f.budget->PeakReserved(), most);
  EXPECT_EQ(f.budget->Reserved(), 0);
  std::cout << "endless body under a 20 MiB cap: folder peak " << peak.Folder() << " bytes (hosted "
            << 11 * kMiB << "), body peak " << peak.Partial() << " bytes, cap " << 20 * kMiB
            << std::endl;

  ExpectStillHosted(f, hosted);
  EXPECT_TRUE(TemporaryNames(f.Dir(sum)).empty());
  EXPECT_EQ(f.up.RequestsFor("/endless.iso").size(), 1u)
      << "a refused body is a verdict: not fetched again";
  auto rec = f.Rec(url, sum);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "Blacklisted");
  EXPECT_EQ(rec->DownloadRetryCount, 1);
  const std::string text = "endpointID ep-endless downloading url " + url +
                           " from gateway - download package body passed " + std::to_string(most) +
                           " bytes, MaxAllowed size is 20MB";
  EXPECT_EQ(rec->ErrorMessage, text.substr(text.find("download package")));
  auto logged = f.log->Find("ERROR", text);
  ASSERT_EQ(logged.size(), 1u) << f.log->Text();
  EXPECT_EQ(logged[0].code, "DownloadSizeTooLarge");
  EXPECT_EQ(f.Reports(),
            (std::vector<std::string>{"GATEWAY-PLUGIN DownloadSizeTooLarge : " + text}));
}

// Bodies past the cap whatever the upstream announced: a length past it is refused before a byte
// is written, a body with no length where it passes the cap.
TEST(BoundedBody, ABodyPastTheCapIsRefusedWhateverItsLengthSays) {
  struct Case {
    std::string name;
    testsupport::Reply reply;
    bool early;  // refused on the length alone
  };
  const std::vector<Case> cases = {
      {"announced", {.generatedSize = 3 * kMiB}, true},
      {"unsaid", {.generatedSize = 3 * kMiB, .noLength = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(/*retry=*/2, /*delay=*/1);
    auto m = Capped(f, 1);
    const std::string path = "/" + c.name + ".bin", sum = Sha256(c.name);
    const testsupport::Reply& reply = c.reply;
    f.up.Serve(path, reply);
    m->Download(f.up.URL(path), sum, "SHA256", "ep", {});
    auto rec = f.Rec(f.up.URL(path), sum);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, "Blacklisted");
    EXPECT_EQ(f.up.RequestsFor(path).size(), 1u);
    EXPECT_EQ(rec->ErrorMessage,
              c.early ? "download package size is 3MB, MaxAllowed size is 1MB"
                      : "download package body passed " +
                            std::to_string(downloadmanager::DiskBudget::MaxPackageBytes(1)) +
                            " bytes, MaxAllowed size is 1MB");
    EXPECT_EQ(f.log->Find("ERROR", "from gateway - download package").size(), 1u);
    EXPECT_EQ(f.Reports().size(), 1u);
    EXPECT_TRUE(TemporaryNames(f.Dir(sum)).empty());
    EXPECT_FALSE(fs::exists(f.Dir(sum)));
  }
}

#ifndef _WIN32
// A volume of its own, a few MiB of memory mounted at a fresh folder, where the test may mount
// one (as root).
class SmallVolume {
 public:
  explicit SmallVolume(int mb) : path_(tmp_.File("volume")) {
    fs::create_directories(path_);
    const std::string size = "size=" + std::to_string(mb) + "m";
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  std::string Path() const { return path_; }

 private:
  testsupport::TempDir tmp_;
  std::string path_;
  bool mounted_ = false;
};

// A real volume of 16 MiB, 2 kept in reserve. A body with no end stops before the volume is full
// (no failed write) and is removed; the volume's want of room is the machine's, not the package's:
// logged at error level each time, reported once, never blacklisted, tried again after growing
// pauses, and the request is told so. Two fetches that each fit cannot run together: the second
// is refused by the budget the same way, and is hosted once room is made.
TEST(BoundedBody, AFullVolumeStopsTheBodyBeforeItsLastByteAndTwoFetchesCannotTogetherFillIt) {
  SmallVolume vol(16);
  if (!vol.Mounted()) GTEST_SKIP() << "a small volume cannot be mounted here (needs root)";
  Fixture f(/*retry=*/2, /*delay=*/1);
  f.dl = vol.Path() + "/dl";
  fs::create_directories(f.dl);
  auto c = std::make_shared<config::Config>(*f.cfg);
  c->DownloadPath = f.dl;
  f.cfg = c;
  auto m = Capped(f, 20000, {.reserve = 2 * kMiB});
  const std::vector<std::chrono::seconds> growing = {10s, 20s};

  f.up.Serve("/endless.iso", {.generatedSize = testsupport::kEndless, .noLength = true});
  const std::string url = f.up.URL("/endless.iso"), sum = Sha256("endless");
  Peak peak(f.dl, f.Dir(sum));
  m->Download(url, sum, "SHA256", "ep-full", {});
  auto rec = f.Rec(url, sum);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "DoesNotExists");
  EXPECT_EQ(rec->ErrorCode, "NotEnoughDiscSpace");
  EXPECT_EQ(
      rec->ErrorMessage.rfind("gateway does not have enough space to go on fetching package", 0),
      0u)
      << rec->ErrorMessage;
  EXPECT_EQ(f.up.RequestsFor("/endless.iso").size(), 3u);
  EXPECT_EQ(f.Pauses(), growing);
  const auto logged =
      f.log->Find("ERROR", "endpointID ep-full downloading url " + url +
                               " from gateway - gateway does not have enough space");
  ASSERT_EQ(logged.size(), 3u) << f.log->Text();
  EXPECT_EQ(logged[0].code, "NotEnoughDiscSpace");
  ASSERT_EQ(f.Reports().size(), 1u);
  EXPECT_EQ(f.Reports()[0].rfind(
                "GATEWAY-PLUGIN NotEnoughDiscSpace : endpointID ep-full downloading url " + url, 0),
            0u);
  EXPECT_TRUE(TemporaryNames(f.Dir(sum)).empty());
  auto black = f.cat->GetAllBlacklistedPackages();
  ASSERT_TRUE(black);
  EXPECT_TRUE(black->empty());
  const auto told = m->LookUpPackage(url, sum, "SHA256", "ep-full");
  EXPECT_EQ(told.state, model::PackageState::Missing);
  EXPECT_EQ(told.faultCode, "NotEnoughDiscSpace");
  // Never more than the room above the reserve (and the small state file beside the body).
  EXPECT_LE(peak.Folder(), 14 * kMiB + 4096);
  EXPECT_GE(peak.Partial(), 8 * kMiB);
  std::cout << "endless body on a 16 MiB volume, 2 MiB reserve: body peak " << peak.Partial()
            << " bytes" << std::endl;

  // One fetch of 8 MiB runs, held mid-way; another of 8 MiB would fit alone, not beside it.
  Gate gate;
  const std::int64_t kSize = 8 * kMiB;
  f.up.Serve("/a.bin", {.generatedSize = kSize, .holdAfter = kMiB, .hold = gate.Hold()});
  f.up.Serve("/b.bin", {.generatedSize = kSize, .generatedSeed = 1});
  const std::string a = f.up.URL("/a.bin"), aSum = Sha256(testsupport::PatternBytes(0, kSize));
  const std::string b = f.up.URL("/b.bin"), bSum = Sha256(testsupport::PatternBytes(0, kSize, 1));
  ASSERT_TRUE(m->StartDownload(a, aSum, "SHA256", "ep-a", {}, false));
  ASSERT_TRUE(WaitFor([&] { return gate.reached.load(); }));
  m->Download(b, bSum, "SHA256", "ep-b", {});
  gate.open.set_value();
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  EXPECT_EQ(f.Rec(a, aSum)->Status, "Downloaded") << f.log->Text();
  auto refused = f.Rec(b, bSum);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, "DoesNotExists");
  EXPECT_EQ(refused->ErrorCode, "NotEnoughDiscSpace");
  EXPECT_EQ(refused->ErrorMessage.rfind("gateway does not have enough space to fetch package", 0),
            0u)
      << refused->ErrorMessage;
  EXPECT_EQ(f.up.RequestsFor("/b.bin").size(), 3u);
  EXPECT_EQ(f.log
                ->Find("ERROR", "endpointID ep-b downloading url " + b +
                                    " from gateway - gateway does not have enough space to fetch")
                .size(),
            3u);
  EXPECT_EQ(f.Reports().size(), 1u) << "the same cause, not cleared since: not reported again";
  EXPECT_EQ(f.budget->Reserved(), 0);

  // The next request tries again: "a" was hosted since, so the cause had cleared and is new again.
  m->Download(b, bSum, "SHA256", "ep-b", {});
  EXPECT_EQ(f.Rec(b, bSum)->Status, "DoesNotExists");
  EXPECT_EQ(f.Reports().size(), 2u);
  // Room is made (the admin removes "a"): the next request hosts "b".
  fs::remove_all(f.Dir(aSum));
  m->Download(b, bSum, "SHA256", "ep-b", {});
  EXPECT_EQ(f.Rec(b, bSum)->Status, "Downloaded") << f.log->Text();
  EXPECT_EQ(m->LookUpPackage(b, bSum, "SHA256", "ep-b").state, model::PackageState::Hosted);
  EXPECT_EQ(f.Reports().size(), 2u);
  black = f.cat->GetAllBlacklistedPackages();
  ASSERT_TRUE(black);
  EXPECT_TRUE(black->empty());
}
#endif

}  // namespace bounded

// Two hosts serve the same path: what the failing one did is its URL's alone. The good host's URL
// is fetched without "forceDownload" whether it comes after the bad one was blacklisted or while
// the bad one is being tried, and the bad URL's blacklisting is still there once the good one is
// hosted.
TEST(Download, AFailingHostNeverStandsForAnotherHostOfTheSamePath) {
  const std::string body = "mirrored package";
  const std::string sum = Sha256(body);
  {
    SCOPED_TRACE("one after the other");
    Fixture f(/*retry=*/2, 0);
    UpstreamServer good;
    f.up.Serve("/pub/pkg.bin", {.status = 503});
    good.Serve("/pub/pkg.bin", {.body = body});
    const std::string bad = f.up.URL("/pub/pkg.bin"), fine = good.URL("/pub/pkg.bin");

    f.m->Download(bad, sum, "SHA256", "ep-bad", {});
    EXPECT_EQ(f.m->LookUpPackage(bad, sum, "SHA256", "ep-bad").state,
              model::PackageState::Blacklisted);
    EXPECT_EQ(f.m->LookUpPackage(fine, sum, "SHA256", "ep-good").state,
              model::PackageState::Missing);

    f.m->Download(fine, sum, "SHA256", "ep-good", {});
    const std::string file = platform::JoinPath(f.Dir(sum), "pkg.bin");
    EXPECT_EQ(f.m->LookUpPackage(fine, sum, "SHA256", "ep-good"), HostedAt("/file/" + file));
    EXPECT_EQ(ReadFile(file), body);
    EXPECT_EQ(good.RequestsFor("/pub/pkg.bin").size(), 1u);
    EXPECT_EQ(f.up.RequestsFor("/pub/pkg.bin").size(), 2u);
    auto badRec = f.Rec(bad, sum);
    ASSERT_TRUE(badRec);
    EXPECT_EQ(badRec->Status, "Blacklisted");
    EXPECT_EQ(badRec->RequestedURL, bad);
    auto goodRec = f.cat->GetPackageRecord(utils::URLLocation(f.dl, fine, sum, "SHA256"), {});
    ASSERT_TRUE(goodRec);
    EXPECT_EQ(goodRec->Status, "Downloaded");
    EXPECT_EQ(goodRec->RequestedURL, fine);
    EXPECT_EQ(utils::PackageFilePath(*goodRec), file);
    // The good URL's record stays its own when the shared location's record goes.
    ASSERT_FALSE(f.cat->DeletePackageRecord(*badRec, {}));
    EXPECT_EQ(f.m->LookUpPackage(fine, sum, "SHA256", "ep-good"), HostedAt("/file/" + file));
    f.m->BlacklistPackage({}, fine, sum, "SHA256", 1);
    EXPECT_EQ(f.cat->GetPackageRecord(utils::URLLocation(f.dl, fine, sum, "SHA256"), {})->Status,
              "Blacklisted");
    EXPECT_FALSE(f.Rec(fine, sum));
  }
  {
    SCOPED_TRACE("the good host joins while the bad one is tried");
    Fixture f(/*retry=*/2, 0);
    UpstreamServer good;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    f.up.Handle("/pub/pkg.bin", [opened](const RecordedRequest&) {
      opened.wait_for(60s);
      return Reply{.status = 503};
    });
    good.Serve("/pub/pkg.bin", {.body = body});
    const std::string bad = f.up.URL("/pub/pkg.bin"), fine = good.URL("/pub/pkg.bin");

    ASSERT_TRUE(f.m->StartDownload(bad, sum, "SHA256", "ep-bad", {}, false));
    ASSERT_TRUE(WaitFor([&] { return f.up.RequestsFor("/pub/pkg.bin").size() == 1; }));
    EXPECT_EQ(f.m->LookUpPackage(fine, sum, "SHA256", "ep-good").state,
              model::PackageState::Missing);
    ASSERT_TRUE(f.m->JoinDownload(fine, sum, "SHA256", "ep-good", {}, false));
    EXPECT_EQ(f.m->LookUpPackage(fine, sum, "SHA256", "ep-good").state,
              model::PackageState::Downloading);
    open.set_value();
    ASSERT_TRUE(f.pool.WaitIdle(60s));

    const std::string file = platform::JoinPath(f.Dir(sum), "pkg.bin");
    EXPECT_EQ(f.m->LookUpPackage(fine, sum, "SHA256", "ep-good"), HostedAt("/file/" + file));
    // The bad URL's request is answered by its job from the bytes the good one fetched.
    EXPECT_EQ(f.m->LookUpPackage(bad, sum, "SHA256", "ep-bad"), HostedAt("/file/" + file));
    EXPECT_EQ(good.RequestsFor("/pub/pkg.bin").size(), 1u);
    EXPECT_EQ(f.up.RequestsFor("/pub/pkg.bin").size(), 1u);
  }
}

// A request that names a package's checksum and file name on a host that never answers fails for
// its own URL only: the vendor's URL is fetched and served, before and after, forced or not.
TEST(Download, AURLOnADeadHostBlacklistsOnlyItself) {
  const std::string body = "vendor package";
  const std::string sum = Sha256(body);
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort()) + "/dl/pkg.msi";
  for (const bool vendorFirst : {false, true}) {
    SCOPED_TRACE(vendorFirst ? "the package hosted first, then a forced request of the dead URL"
                             : "the dead URL first");
    Fixture f(/*retry=*/1, 0);
    f.up.Serve("/vendor/pkg.msi", {.body = body});
    const std::string vendor = f.up.URL("/vendor/pkg.msi");
    const std::string file = platform::JoinPath(f.Dir(sum), "pkg.msi");
    if (vendorFirst) {
      f.m->Download(vendor, sum, "SHA256", "ep-vendor", {});
      ASSERT_TRUE(f.m->StartDownload(dead, sum, "SHA256", "ep-x", {}, /*force=*/true));
      ASSERT_TRUE(f.pool.WaitIdle(60s));
    } else {
      f.m->Download(dead, sum, "SHA256", "ep-x", {});
      EXPECT_EQ(f.m->LookUpPackage(vendor, sum, "SHA256", "ep-vendor").state,
                model::PackageState::Missing);
      f.m->Download(vendor, sum, "SHA256", "ep-vendor", {});
    }
    EXPECT_EQ(f.m->LookUpPackage(vendor, sum, "SHA256", "ep-vendor"), HostedAt("/file/" + file));
    EXPECT_EQ(ReadFile(file), body);
    EXPECT_EQ(f.up.RequestsFor("/vendor/pkg.msi").size(), 1u);
    auto deadRec = f.cat->GetPackageRecord(
        vendorFirst ? utils::URLLocation(f.dl, dead, sum, "SHA256") : f.Key(dead, sum), {});
    ASSERT_TRUE(deadRec);
    EXPECT_EQ(deadRec->Status, "Blacklisted");
    EXPECT_EQ(deadRec->RequestedURL, dead);
  }
}

// A URL that trickles gives way to a joined URL once it has kept below the minimum rate for a
// window, and the content is hosted from the other; the trickling upstream is not asked again.
TEST(Download, ATricklingURLGivesWayToAWaitingOne) {
  Fixture f(/*retry=*/2, 0);
  f.limits.MinRate = 1024;
  f.limits.Window = 1s;
  auto m = f.Make(nullptr);
  UpstreamServer good;
  const std::string body(4000, 'p');
  const std::string sum = Sha256(body);
  f.up.Serve("/pub/pkg.bin",
             {.body = body, .chunkSize = 2, .chunkDelay = 1000ms});  // 2 bytes a second
  good.Serve("/pub/pkg.bin", {.body = body});
  const std::string slow = f.up.URL("/pub/pkg.bin"), fine = good.URL("/pub/pkg.bin");

  ASSERT_TRUE(m->StartDownload(slow, sum, "SHA256", "ep-slow", {}, false));
  ASSERT_TRUE(WaitFor([&] { return f.up.RequestsFor("/pub/pkg.bin").size() == 1; }));
  ASSERT_TRUE(m->JoinDownload(fine, sum, "SHA256", "ep-good", {}, false));
  const std::string file = platform::JoinPath(f.Dir(sum), "pkg.bin");
  EXPECT_TRUE(WaitFor(
      [&] { return m->LookUpPackage(fine, sum, "SHA256", "ep-good") == HostedAt("/file/" + file); },
      60s));
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  EXPECT_EQ(ReadFile(file), body);
  EXPECT_EQ(m->LookUpPackage(slow, sum, "SHA256", "ep-slow"), HostedAt("/file/" + file));
  EXPECT_EQ(f.up.RequestsFor("/pub/pkg.bin").size(), 1u);
  EXPECT_EQ(good.RequestsFor("/pub/pkg.bin").size(), 1u);
  EXPECT_EQ(f.log->Find("INFO", "given up for another URL of the content").size(), 1u);
}

// With no other URL waiting, a trickling or silent upstream is given up at the attempt's
// deadline, and the URL is blacklisted once its attempts are spent.
TEST(Download, NoAttemptRunsPastItsDeadline) {
  Fixture f(/*retry=*/1, 0);
  f.limits.DeadlineBase = 1s;
  f.limits.DeadlineRate = 1 << 20;
  auto m = f.Make(nullptr);
  std::promise<void> open;  // released when the test ends, so the upstream can stop
  std::shared_future<void> opened = open.get_future().share();
  f.up.Serve("/trickle.bin",
             {.body = std::string(4000, 't'), .chunkSize = 2, .chunkDelay = 1000ms});
  f.up.Handle("/silent.bin", [opened](const RecordedRequest&) {
    opened.wait_for(120s);
    return Reply{.body = "late"};
  });
  for (const std::string path : {"/trickle.bin", "/silent.bin"}) {
    SCOPED_TRACE(path);
    const std::string url = f.up.URL(path), sum = Sha256(path);
    m->Download(url, sum, "SHA256", "ep", {});
    auto rec = f.Rec(url, sum);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, "Blacklisted");
    EXPECT_NE(rec->ErrorMessage.find("past the deadline"), std::string::npos) << rec->ErrorMessage;
    EXPECT_EQ(f.up.RequestsFor(path).size(), 1u);
  }
  open.set_value();
}

// The real downloader, except that while a fault is set every call ends with it, as when the
// machine fails to make, write or rename the package's file (nothing is left of the attempt).
class FaultingDownloader final : public downloader::Service {
 public:
  FaultingDownloader()
      : real_(downloader::http::New(downloader::http::PackageDownloadClientConfig(),
                                    webClient::kTLSClientType)) {}
  void Fail(errors::Error err) {
    std::lock_guard lock(m_);
    fault_ = std::move(err);
  }
  downloader::Response Download(downloader::Config& c) override {
    {
      std::lock_guard lock(m_);
      if (fault_) {
        downloader::Response r;
        r.Error = fault_;
        r.ErrorCode = downloader::kHandleResponseFailed;
        r.Destination = c.Destination();
        return r;
      }
    }
    return real_->Download(c);
  }

 private:
  std::shared_ptr<downloader::Service> real_;
  std::mutex m_;
  errors::Error fault_;
};

errors::Error MachineFault(const std::string& op, const std::string& path, int code) {
  return downloader::LocalFault(
      platform::PathError(op, path, std::error_code(code, std::generic_category())));
}

// Each kind of fault of the machine: never blacklisted, logged at error level with its code every
// time, reported once while it holds, tried again after growing pauses, told to the request; once
// it clears the next request hosts the package, and the same fault after that is a new report.
TEST(LocalFault, NeverBlacklistsIsReportedOncePerCauseAndIsFetchedOnceItClears) {
  struct Case {
    std::string name;
    int code;
    std::string wantCode, wantText;
  } cases[] = {
      {"no space", ENOSPC, "NotEnoughDiscSpace", "no space left on device"},
      {"permission", EACCES, "DownloadFolderUnusable", "permission denied"},
      {"I/O error", EIO, "DownloadFolderUnusable", "input/output error"},
      {"read-only volume", EROFS, "DownloadFolderUnusable", "read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(/*retry=*/2, /*delay=*/1);
    auto faulty = std::make_shared<FaultingDownloader>();
    f.downloader = faulty;
    auto m = f.Make(std::make_shared<purging::PackagePurger>(f.log, f.cfg, f.cat, f.reg));
    const std::string body = "package " + c.name;
    f.up.Serve("/p.bin", {.body = body});
    f.up.Serve("/q.bin", {.body = body + " q"});
    const std::string url = f.up.URL("/p.bin"), sum = Sha256(body);
    const std::string url2 = f.up.URL("/q.bin"), sum2 = Sha256(body + " q");
    const errors::Error fault = MachineFault("rename", f.Dir(sum) + "/p.bin", c.code);
    faulty->Fail(fault);

    m->Download(url, sum, "SHA256", "ep", {});
    auto rec = f.Rec(url, sum);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, "DoesNotExists");
    EXPECT_EQ(rec->ErrorCode, c.wantCode);
    EXPECT_EQ(rec->ErrorMessage, "rename " + f.Dir(sum) + "/p.bin: " + c.wantText);
    EXPECT_EQ(rec->DownloadRetryCount, 0);
    EXPECT_EQ(f.Pauses(), (std::vector<std::chrono::seconds>{10s, 20s}));
    const std::string text =
        "endpointID ep downloading url " + url + " from gateway - " + fault.Text();
    auto logged = f.log->Find("ERROR", text);
    ASSERT_EQ(logged.size(), 3u) << f.log->Text();
    EXPECT_EQ(logged[0].code, c.wantCode);
    EXPECT_EQ(f.Reports(),
              (std::vector<std::string>{"GATEWAY-PLUGIN " + c.wantCode + " : " + text}));
    auto told = m->LookUpPackage(url, sum, "SHA256", "ep");
    EXPECT_EQ(told.state, model::PackageState::Missing);
    EXPECT_EQ(told.faultCode, c.wantCode);
    EXPECT_EQ(told.faultText, rec->ErrorMessage);
    auto black = f.cat->GetAllBlacklistedPackages();
    ASSERT_TRUE(black);
    EXPECT_TRUE(black->empty());
    EXPECT_FALSE(f.reg->HasContent("SHA256", sum));

    // The next request tries again; the cause still holds: logged, not reported again.
    m->Download(url, sum, "SHA256", "ep", {});
    EXPECT_EQ(f.log->Find("ERROR", text).size(), 6u);
    EXPECT_EQ(f.Reports().size(), 1u);
    EXPECT_EQ(f.Rec(url, sum)->Status, "DoesNotExists");

    // The machine is mended: the next request hosts the package, and the request is told nothing
    // of the fault any more.
    faulty->Fail({});
    m->Download(url, sum, "SHA256", "ep", {});
    EXPECT_EQ(f.Rec(url, sum)->Status, "Downloaded") << f.log->Text();
    EXPECT_EQ(ReadFile(f.Dir(sum) + "/p.bin"), body);
    EXPECT_EQ(m->LookUpPackage(url, sum, "SHA256", "ep").state, model::PackageState::Hosted);
    EXPECT_EQ(f.up.RequestsFor("/p.bin").size(), 1u);

    // The same fault after it cleared is a new cause to report.
    faulty->Fail(MachineFault("rename", f.Dir(sum2) + "/q.bin", c.code));
    m->Download(url2, sum2, "SHA256", "ep2", {});
    EXPECT_EQ(f.Rec(url2, sum2)->Status, "DoesNotExists");
    ASSERT_EQ(f.Reports().size(), 2u);
    EXPECT_EQ(f.Reports()[1].rfind(
                  "GATEWAY-PLUGIN " + c.wantCode + " : endpointID ep2 downloading url " + url2, 0),
              0u);
  }
}

// An upstream that failed is blacklisted for its URL; a fault of the machine met afterwards by
// another URL of the same content leaves that as it is and blacklists nothing itself.
TEST(LocalFault, AFaultOfTheMachineLeavesTheBlacklistingOfAFailingUpstreamAsItIs) {
  Fixture f(/*retry=*/1, /*delay=*/1);
  auto faulty = std::make_shared<FaultingDownloader>();
  f.downloader = faulty;
  auto m = f.Make(std::make_shared<purging::PackagePurger>(f.log, f.cfg, f.cat, f.reg));
  f.up.Serve("/bad.bin", {.status = 500});
  const std::string bad = f.up.URL("/bad.bin"), sum = Sha256("group");
  m->Download(bad, sum, "SHA256", "ep-bad", {});
  EXPECT_EQ(f.Rec(bad, sum)->Status, "Blacklisted");
  faulty->Fail(MachineFault("open", f.Dir(sum) + "/x", ENOSPC));
  const std::string other = f.up.URL("/other.bin");
  m->Download(other, sum, "SHA256", "ep-other", {});
  EXPECT_EQ(f.Rec(other, sum)->Status, "DoesNotExists");
  EXPECT_EQ(f.Rec(bad, sum)->Status, "Blacklisted");
  EXPECT_EQ(f.Reports().size(), 1u);
}

// Real refusals of the system: a package folder that cannot be made (a file stands where the
// type folder goes) and, as root, an immutable package folder. Neither blacklists; nothing is left
// behind; the next request once the folder is usable hosts the package.
TEST(LocalFault, AFolderThatCannotBeMadeOrWrittenNeverBlacklists) {
  Fixture f(/*retry=*/2, /*delay=*/1);
  const std::string body = "bytes of a good package";
  f.up.Serve("/good.bin", {.body = body});
  const std::string url = f.up.URL("/good.bin"), sum = Sha256(body);
  std::ofstream(f.dl + "/SHA256") << "a file where the type folder goes";
  f.m->Download(url, sum, "SHA256", "ep", {});
  auto rec = f.Rec(url, sum);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "DoesNotExists");
  EXPECT_EQ(rec->ErrorCode, "DownloadFolderUnusable");
  EXPECT_EQ(f.Reports().size(), 1u);
  EXPECT_EQ(
      f.log->Find("ERROR", "endpointID ep downloading url " + url + " from gateway - ").size(), 3u)
      << f.log->Text();
  fs::remove(f.dl + "/SHA256");
  f.m->Download(url, sum, "SHA256", "ep", {});
  EXPECT_EQ(f.Rec(url, sum)->Status, "Downloaded") << f.log->Text();

#ifdef __linux__
  const std::string body2 = "another good package";
  f.up.Serve("/sealed.bin", {.body = body2});
  const std::string url2 = f.up.URL("/sealed.bin"), sum2 = Sha256(body2);
  fs::create_directories(f.Dir(sum2));
  testsupport::ImmutableFolder sealed(f.Dir(sum2));
  if (!sealed.Set())
    GTEST_SKIP() << "a folder cannot be made immutable here (needs root and a file system that has "
                    "the flag)";
  f.m->Download(url2, sum2, "SHA256", "ep2", {});
  rec = f.Rec(url2, sum2);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "DoesNotExists");
  EXPECT_EQ(rec->ErrorCode, "DownloadFolderUnusable");
  EXPECT_NE(rec->ErrorMessage.find("permission denied"), std::string::npos) << rec->ErrorMessage;
  ASSERT_EQ(f.Reports().size(), 2u);
  EXPECT_EQ(
      f.Reports()[1].rfind(
          "GATEWAY-PLUGIN DownloadFolderUnusable : endpointID ep2 downloading url " + url2, 0),
      0u);
  sealed.Lift();
  EXPECT_TRUE(fs::is_empty(f.Dir(sum2)));
  f.m->Download(url2, sum2, "SHA256", "ep2", {});
  EXPECT_EQ(f.Rec(url2, sum2)->Status, "Downloaded") << f.log->Text();
#endif
}

// While the job pauses after a fault of the machine, requests for its URL are told of the fault and
// are part of the fetch already: nothing is registered twice or logged as a failure for them.
TEST(LocalFault, RequestsWhileTheJobPausesAreToldOfTheFaultAndJoinIt) {
  Fixture f(/*retry=*/2, /*delay=*/1);
  auto faulty = std::make_shared<FaultingDownloader>();
  f.downloader = faulty;
  bounded::Gate gate;
  auto hold = gate.Hold();
  f.onPause = [&](std::chrono::seconds) { hold(); };
  auto m = f.Make(std::make_shared<purging::PackagePurger>(f.log, f.cfg, f.cat, f.reg));
  const std::string body = "held package";
  f.up.Serve("/held.bin", {.body = body});
  const std::string url = f.up.URL("/held.bin"), sum = Sha256(body);
  faulty->Fail(MachineFault("write", f.Dir(sum) + "/x", ENOSPC));
  ASSERT_TRUE(m->StartDownload(url, sum, "SHA256", "ep", {}, false));
  ASSERT_TRUE(WaitFor([&] { return gate.reached.load(); }));
  for (int i = 0; i < 3; ++i) {
    const auto told = m->LookUpPackage(url, sum, "SHA256", "ep");
    EXPECT_EQ(told.faultCode, "NotEnoughDiscSpace");
    EXPECT_TRUE(m->JoinDownload(url, sum, "SHA256", "ep", {}, false));
  }
  EXPECT_TRUE(f.log->Find("ERROR", "failed to add in downloading cache").empty()) << f.log->Text();
  faulty->Fail({});
  gate.open.set_value();
  ASSERT_TRUE(f.pool.WaitIdle(60s));
  EXPECT_EQ(f.Rec(url, sum)->Status, "Downloaded") << f.log->Text();
  EXPECT_EQ(f.Reports().size(), 1u);
}

}  // namespace
