// The download service over the real parts: the SQLite database on a temporary file, the
// catalogue and in-flight registry of the process's parts, the download manager with its upstream
// downloader against a local upstream server, and error reports over a real agent pipe.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#pragma GCC diagnostic ignored \
    "-Wmissing-field-initializers"  // designated initializers leave the rest default

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>

#include "checksum/default_service.h"
#include "service/gateway_parts.h"
#include "downloadmanager/downloadmanager.h"
#include "downloadmanager/hosted_files.h"
#include "downloadmanager/workers.h"
#include "fixture.h"
#include "gatewayerror/gatewayerror.h"
#include "namedpipes/namedpipes.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "plugin/protocol/http/message.h"
#include "purging/purging.h"
#include "support/digest.h"
#include "support/agent_stand_in.h"
#include "support/agentlink_pipes.h"
#include "support/upstream_server.h"
#include "uuid/uuid.h"
#include "utils/layout.h"

namespace {

using namespace servertest;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Sha256(const std::string& s) { return testsupport::Sha256Hex(s); }

// A name no other test of this process uses, so that no test meets another's package.
std::string Unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "-" + std::to_string(++n) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The agent core's end of the plugin-to-agent pipe: answers every report with the bytes `reply`;
// Reports(n) gives the bodies of the reports, once `n` have come (waiting generously for them).
class Agent {
 public:
  Agent(const std::string& pipe, std::string reply) : agent_(Options(pipe, std::move(reply))) {
    EXPECT_TRUE(agent_.Listening()) << agent_.ListenError();
  }
  std::vector<std::string> Reports(std::size_t n) {
    agent_.WaitForReports(n);
    return agent_.ReportBodies();
  }

 private:
  static testsupport::AgentStandIn::Options Options(const std::string& pipe, std::string reply) {
    testsupport::AgentStandIn::Options o;
    o.errorPipe = pipe;
    o.reportReply = std::move(reply);
    return o;
  }
  testsupport::AgentStandIn agent_;
};

class IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<config::Config>();
    c->Hostname = "127.0.0.1";
    c->Port = 0;
    c->MaxConcurrentRequests = 1000;
    c->DownloadPath = (dir.Path() / "download").string();
    c->DownloadRetry = 1;
    c->MaxAllowedSizeInMBInt = 20000;
    c->OldDownloadsToKeepInDaysInt = 40;
    c->DefaultChecksumAlgo = "MD5";
    c->AgentPath.Data = "/agent/v1/plugin/data";
    c->PrimaryHeaders = {"url",        "checksumType", "checksumValue",
                         "endpointID", "hostName",     "forceDownload"};
    c->AllowLocalUpstreams = true;  // the upstream runs on this machine
    std::filesystem::create_directories(c->DownloadPath);
    cfg = c;
    config::sConfig().ReplaceConfig(cfg);
    parts = std::make_unique<service::GatewayParts>(
        log, cfg, service::GatewayParts::Options{(dir.Path() / "parts.db").string()});
    ASSERT_FALSE(parts->catalogue()->Init());
  }

  void Start() {
    server::HTTPServerParts p;
    p.config = cfg;
    p.log = log;
    manager = parts->NewDownloadManager(cfg);
    p.manager = manager;
    p.checksums = checksum::GetService(cfg->DefaultChecksumAlgo);
    p.reporter = server::AgentErrorReporter(std::make_shared<gatewayerror::GatewayError>(cfg, log));
    p.statsWriter = writer;
    p.handedOut = parts->handedOut();
    p.sizeProbe =
        utils::NewSizeProbe(utils::SizeProbeClientConfig(cfg->AllowLocalUpstreams, probeTimeout));
    p.workerThreads = blockingThreads;
    p.openFile = openFile;
    srv = std::make_shared<server::HTTPServer>(std::move(p));
    auto [c, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
    ctx = c;
    cancelFn = cancel;
    runner = std::thread([this] { srv->StartHTTPServer(ctx); });
    port = srv->WaitListening(std::chrono::seconds(30));
    ASSERT_NE(port, 0);
  }

  void Stop() {
    if (cancelFn) cancelFn();
    if (runner.joinable()) runner.join();
    cancelFn = nullptr;
  }

  // The process ends and starts again over the same database and download folder: the catalogue
  // is written at the stop and loaded at the start, as the run cycle does.
  void Restart() {
    Stop();
    ASSERT_TRUE(parts->downloads().WaitIdle(std::chrono::seconds(60)));
    ASSERT_FALSE(parts->database()->Init());
    parts->MarkCatalogueLoaded();
    parts->Stop(std::chrono::seconds(60));
    parts = std::make_unique<service::GatewayParts>(
        log, cfg, service::GatewayParts::Options{(dir.Path() / "parts.db").string()});
    ASSERT_FALSE(parts->database()->Init());
    ASSERT_FALSE(parts->catalogue()->Init());
    ASSERT_FALSE(parts->catalogue()->ReadFromLocalDB());
    parts->MarkCatalogueLoaded();
    Start();
  }

  // The hosted file of a package fetched under `name`.
  std::filesystem::path HostedPath(const std::string& sum, const std::string& name) const {
    return std::filesystem::path(cfg->DownloadPath) / "SHA256" / sum / name;
  }

  void TearDown() override {
    Stop();
    EXPECT_TRUE(parts->downloads().WaitIdle(std::chrono::seconds(60)));
    gatewayerror::SetPluginToAgentPipe(gatewayerror::kDefaultPluginToAgentPipe);
  }

  Headers Ask(const std::string& url, const std::string& sum, const std::string& ep) {
    return {{"url", url},
            {"checksumType", "SHA256"},
            {"checksumValue", sum},
            {"endpointID", ep},
            {"hostName", "h"}};
  }

  // Asks until the package is no longer being fetched (a generous deadline) and returns that
  // answer.
  HttpReply AwaitFetched(const Headers& ask) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    HttpReply r;
    do {
      r = Fetch(port, "GET", "/download/", ask);
      if (r.status != 404) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return r;
  }

  // The targets the upstream was asked for, for failure messages.
  std::string UpstreamTargets() const {
    std::string out = "\nupstream saw:";
    for (const auto& r : up.Requests()) out += "\n  " + r.method + " " + r.target;
    return out;
  }

  // What a client sends for a Location: the fragment stays with the client.
  static std::string TargetOf(const std::string& location) {
    return location.substr(0, location.find('#'));
  }

  // The size probe's time limit, and the threads of the service's pool for steps that wait on an
  // upstream (0: the default).
  std::chrono::milliseconds probeTimeout = utils::kDownloadSizeTimeout;
  unsigned blockingThreads = 0;
  testsupport::ScopedPipeDir pipes;
  TempDir dir;
  testsupport::UpstreamServer up;
  config::ConfigPtr cfg;
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<StatsDb> db = std::make_shared<StatsDb>(dir.Path() / "gateway_db.db");
  std::shared_ptr<server::ClientStatsWriter> writer = [this] {
    auto w = std::make_shared<server::ClientStatsWriter>(log);
    w->Bind(server::NewGatewayDbSink(db));
    return w;
  }();
  // What the process would be made of; its pool is stopped (fetches waited for) before the
  // fixture's folders go.
  std::unique_ptr<service::GatewayParts> parts;
  std::shared_ptr<model::DownloadManager> manager;  // the running server's
  std::shared_ptr<server::HTTPServer> srv;
  decltype(server::HTTPServerParts::openFile) openFile;
  contextutil::Context ctx = contextutil::Context::Background();
  contextutil::CancelFunc cancelFn;
  std::thread runner;
  std::uint16_t port = 0;
};

TEST_F(IntegrationTest, FirstRequestFetchesThenRedirectsAndTheFileIsServedAndCounted) {
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) % 251);
  const std::string name = Unique("pkg") + ".bin";
  // The upstream holds the file back until the test has seen the download in progress.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  up.Handle("/" + name, [content, released](const testsupport::RecordedRequest& r) {
    if (r.method != "HEAD") released.wait();
    return testsupport::Reply{.body = content};
  });
  struct Opener {
    std::promise<void>& p;
    bool done = false;
    void Open() {
      if (!done) p.set_value();
      done = true;
    }
    ~Opener() { Open(); }
  } opener{release};
  const std::string url = up.URL("/" + name);
  const std::string sum = Sha256(content);
  const std::string ep = Unique("ep");
  Start();

  auto first = Fetch(port, "GET", "/download/", Ask(url, sum, ep));
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body,
            server::PackageStatusJSON({"DoesNotExists", 404, "package is being downloaded"}));

  // The download is registered before the first reply, so the very next request finds it in
  // progress and queues nothing.
  const std::string downloading =
      server::PackageStatusJSON({"Downloading", 404, "package is being downloaded"});
  HttpReply later = Fetch(port, "GET", "/download/", Ask(url, sum, ep));
  ASSERT_EQ(later.status, 404) << later.body;
  ASSERT_EQ(later.body, downloading);
  // One job in all: queued still, or under way (waiting on the held upstream without a thread).
  EXPECT_EQ(parts->downloads().Queued() + parts->downloads().UnderWay(), 1u);
  opener.Open();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    later = Fetch(port, "GET", "/download/", Ask(url, sum, ep));
    if (later.status == 404) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (later.status == 404 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(later.status, 302) << later.body;
  const std::string location = later.header("location");
  ASSERT_TRUE(location.starts_with("/file/")) << location;
  EXPECT_TRUE(location.ends_with(platform::kPathSeparator + name)) << location;

  auto file = Fetch(port, "GET", location, {{"endpointID", ep}});
  ASSERT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == content) << "the fetched bytes";
  EXPECT_EQ(file.header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(file.header("content-disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(file.header("content-type"), "application/octet-stream");
  EXPECT_EQ(file.header("endpointid"), ep);

  // One fetch upstream, however many requests asked.
  std::size_t heads = 0, gets = 0;
  for (const auto& r : up.RequestsFor("/" + name)) (r.method == "HEAD" ? heads : gets) += 1;
  EXPECT_GE(heads, 1u);
  EXPECT_EQ(gets, 1u);

  EXPECT_EQ(CountedBytes(*db, *writer, ep, static_cast<std::int64_t>(content.size())),
            static_cast<std::int64_t>(content.size()));
  const auto stats = db->Stats(ep);
  EXPECT_LT(std::chrono::abs(stats.LastRequestedTimeStampUTC - util::Now()),
            std::chrono::minutes(5));
}

// The serve a redirect counts reaches the record's last access only once the serve-count queue is
// drained (no counter runs here, so it stays queued): a size purge right after the redirect takes
// the package asked for less recently instead, and the endpoint's "/file/" request gets the bytes.
TEST_F(IntegrationTest, ASizePurgeRightAfterARedirectKeepsThePackage) {
  Start();
  struct Package {
    std::string content, url, sum, location;
  };
  std::vector<Package> pkgs;
  for (const char* name : {"asked-again", "asked-once"}) {
    Package p;
    p.content = std::string(3 * 512 * 1024, name[6]);  // 1.5 MiB
    const std::string path = "/" + Unique(name) + ".bin";
    up.Serve(path, {.body = p.content});
    p.url = up.URL(path);
    p.sum = Sha256(p.content);
    auto r = AwaitFetched(Ask(p.url, p.sum, "ep-1"));
    ASSERT_EQ(r.status, 302) << r.body;
    p.location = TargetOf(r.header("location"));
    pkgs.push_back(std::move(p));
  }
  // Both serves counted, the first package's an hour ago: by its record the least recently used.
  auto* counting = dynamic_cast<downloadmanager::Manager*>(manager.get());
  ASSERT_NE(counting, nullptr);
  for (const auto& serve : parts->serveCounts().ReceiveAll({}, std::chrono::milliseconds(0))) {
    EXPECT_FALSE(counting->updatePackageServeCount(serve.FileLocation));
  }
  auto recordsOf = [&](const Package& p) {
    return parts->catalogue()
        ->GetPackageRecordsUnder(utils::PackageKeyPrefix(cfg->DownloadPath, "SHA256", p.sum))
        .value();
  };
  for (const auto& rec : recordsOf(pkgs[0])) {
    ASSERT_TRUE(parts->catalogue()->UpdatePackageRecordFunc(
        rec.FileLocation,
        [](gateway::PackageDetails& r) {
          r.LastAccessedTimeStampUTC = util::Now() - std::chrono::hours(1);
          return errors::Error();
        },
        {}));
  }
  // Asked for again: redirected, its serve queued.
  auto again = Fetch(port, "GET", "/download/", Ask(pkgs[0].url, pkgs[0].sum, "ep-2"));
  ASSERT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(TargetOf(again.header("location")), pkgs[0].location);
  EXPECT_EQ(parts->serveCounts().Size(), 1u);

  // 3 MiB in the folder against a cap of 2: one package goes.
  auto capped = std::make_shared<config::Config>(*cfg);
  capped->MaxAllowedSizeInMBInt = 2;
  parts->NewPurger(capped)->ForceCleanUp();
  auto file = Fetch(port, "GET", pkgs[0].location, {{"endpointID", "ep-2"}});
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_TRUE(file.body == pkgs[0].content);
  for (const auto& rec : recordsOf(pkgs[1]))
    EXPECT_EQ(rec.Status, "DoesNotExists") << rec.FileLocation;
  EXPECT_EQ(Fetch(port, "GET", pkgs[1].location, {{"endpointID", "ep-2"}}).status, 404);
}

// The endpoint's request to the gateway carries the gateway's Host and its own wish for gzip; an
// upstream that is a virtual host refuses the one and honours the other. Neither may reach it.
TEST_F(IntegrationTest, UpstreamGetsOnlyTheEndpointsOwnHeaders) {
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>('a' + (i * 7) % 13);
  const std::string name = Unique("cdn") + ".msi";
  up.ServeStrict("/" + name, content);
  const std::string url = up.URL("/" + name);
  const std::string ep = Unique("ep");
  Start();

  Headers ask = Ask(url, Sha256(content), ep);
  ask.insert(ask.end(), {{"Accept-Encoding", "gzip, deflate"},
                         {"Connection", "keep-alive"},
                         {"Keep-Alive", "timeout=5"},
                         {"X-Token", "t-1"}});
  auto first = Fetch(port, "GET", "/download/", ask);
  EXPECT_EQ(first.status, 404) << first.body;
  auto ready = AwaitFetched(ask);
  ASSERT_EQ(ready.status, 302) << ready.body;

  auto file = Fetch(port, "GET", TargetOf(ready.header("location")), {{"endpointID", ep}});
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_TRUE(file.body == content) << "the identity bytes are stored";

  std::size_t gets = 0;
  for (const auto& r : up.RequestsFor("/" + name)) {
    EXPECT_EQ(r.Header("Host"), up.HostPort()) << r.method;
    EXPECT_EQ(r.Header("Accept-Encoding"), "") << r.method;
    EXPECT_EQ(r.Header("Keep-Alive"), "") << r.method;
    if (r.method != "GET") continue;
    ++gets;
    EXPECT_EQ(r.Header("X-Token"), "t-1") << "the endpoint's own headers still go upstream";
  }
  EXPECT_EQ(gets, 1u);
}

// A checksum value in upper and in lower case names one content: one fetch, one folder, one file,
// and every spelling is redirected to it.
TEST_F(IntegrationTest, UpperAndLowerCaseChecksumsAreOneFetchAndOneFile) {
  const std::string content(50000, 'q');
  const std::string name = Unique("case") + ".msi";
  up.Serve("/" + name, {.body = content});
  const std::string url = up.URL("/" + name);
  const std::string lower = Sha256(content);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Start();

  EXPECT_EQ(Fetch(port, "GET", "/download/", Ask(url, upper, "ep-up")).status, 404);
  Fetch(port, "GET", "/download/", Ask(url, lower, "ep-low"));
  const auto upperReady = AwaitFetched(Ask(url, upper, "ep-up"));
  ASSERT_EQ(upperReady.status, 302) << upperReady.body;
  const auto lowerReady = AwaitFetched(Ask(url, lower, "ep-low"));
  ASSERT_EQ(lowerReady.status, 302) << lowerReady.body;
  EXPECT_EQ(upperReady.header("location"), lowerReady.header("location"));
  EXPECT_NE(upperReady.header("location").find(lower), std::string::npos)
      << upperReady.header("location");

  std::size_t gets = 0;
  for (const auto& r : up.RequestsFor("/" + name)) gets += r.method == "GET" ? 1 : 0;
  EXPECT_EQ(gets, 1u) << UpstreamTargets();
  std::vector<std::string> folders;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(cfg->DownloadPath) / "SHA256")) {
    folders.push_back(e.path().filename().string());
  }
  EXPECT_EQ(folders, std::vector<std::string>{lower});
}

// A size probe waiting on an upstream that accepts and never answers holds no thread of the
// service: with a hundred of them outstanding on a pool of two threads, another endpoint's first
// request for a new package is answered, and its package fetched, as usual.
TEST_F(IntegrationTest, SilentUpstreamsHoldNoThreadOfTheServiceAndNoOtherEndpointWaits) {
  testsupport::UpstreamServer silent;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  silent.Handle("/silent.msi", [released](const testsupport::RecordedRequest&) {
    released.wait();
    return testsupport::Reply{.status = 503};
  });
  // Ended in this order on every way out: the gate opens, then the askers are joined.
  std::vector<std::thread> askers;
  struct Joiner {
    std::vector<std::thread>& ts;
    ~Joiner() {
      for (auto& t : ts) t.join();
    }
  } joiner{askers};
  struct Opener {
    std::promise<void>& p;
    ~Opener() { p.set_value(); }
  } opener{release};
  const std::string content(30000, 'g');
  const std::string name = Unique("good") + ".msi";
  up.Serve("/" + name, {.body = content});
  probeTimeout = std::chrono::minutes(2);  // the silent probes stay outstanding for the whole test
  blockingThreads = 2;
  Start();

  constexpr int kSilent = 100;
  for (int i = 0; i < kSilent; ++i) {
    askers.emplace_back([this, &silent, i] {
      try {
        Fetch(port, "GET", "/download/",
              Ask(silent.URL("/silent.msi?n=" + std::to_string(i)), Sha256(std::to_string(i)),
                  "ep-" + std::to_string(i)));
      } catch (const std::exception&) {
        // The service may cut a reply that waited past its write limit: this test is about others.
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (silent.Requests().size() < kSilent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(silent.Requests().size(), static_cast<std::size_t>(kSilent))
      << "every probe is waiting on the silent upstream";

  const Headers ask = Ask(up.URL("/" + name), Sha256(content), "ep-other");
  const auto first = Fetch(port, "GET", "/download/", ask);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body,
            server::PackageStatusJSON({"DoesNotExists", 404, "package is being downloaded"}));
  const auto ready = AwaitFetched(ask);
  EXPECT_EQ(ready.status, 302) << ready.body;
  EXPECT_EQ(silent.Requests().size(), static_cast<std::size_t>(kSilent))
      << "the silent probes were still outstanding";
}

// Whatever name a package is stored under, the redirect leads to it: the name may hold bytes that
// URLs give a meaning to, and the "/file/" handler decodes what the endpoint sends back.
TEST_F(IntegrationTest, EveryStoredNameIsServedThroughTheRedirect) {
  struct Case {
    std::string what;
    std::string path;         // upstream path, query included
    std::string disposition;  // the upstream's file name for the package, if it names one
    std::string stored;       // the name the package is stored under
    std::string served;       // the path as the upstream receives it, when the client escapes it
  };
  const std::string u = Unique("n");
  const std::vector<Case> cases = {
      {"percent escape", "/My%20Setup-" + u + ".msi", "", "My%20Setup-" + u + ".msi"},
      {"space", "/dl-space-" + u, "attachment; filename=\"My Setup " + u + ".msi\"",
       "My Setup " + u + ".msi"},
      {"hash", "/dl-hash-" + u, "attachment; filename=\"Setup#" + u + ".msi\"",
       "Setup#" + u + ".msi"},
      {"plus", "/Setup+" + u + ".msi", "", "Setup+" + u + ".msi"},
      {"query", "/get-" + u + ".msi?id=5&lang=en", "", "get-" + u + ".msi"},
      // Windows names cannot hold a "?": the package is stored with a "_" there.
      {"question mark", "/dl-q-" + u, "attachment; filename=\"what?" + u + ".msi\"",
       (platform::kPathSeparator == '\\' ? "what_" : "what?") + u + ".msi"},
      {"non-ASCII",
       "/\xc3\x9c"
       "ber-\xe6\x97\xa5-" +
           u + ".msi",
       "",
       "\xc3\x9c"
       "ber-\xe6\x97\xa5-" +
           u + ".msi",
       "/%c3%9cber-%e6%97%a5-" + u + ".msi"},
      {"escaped slash", "/a%2Fb-" + u + ".msi", "", "a%2Fb-" + u + ".msi"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    testsupport::Reply reply{.body = "package " + c.what + " " + std::to_string(i)};
    if (!c.disposition.empty()) reply.headers.emplace_back("Content-Disposition", c.disposition);
    up.Serve(c.served.empty() ? c.path.substr(0, c.path.find('?')) : c.served, reply);
  }
  Start();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string content = "package " + c.what + " " + std::to_string(i);
    const std::string ep = Unique("ep");
    const Headers ask = Ask(up.URL(c.path), Sha256(content), ep);
    auto first = Fetch(port, "GET", "/download/", ask);
    EXPECT_EQ(first.status, 404) << first.body;
    auto ready = AwaitFetched(ask);
    ASSERT_EQ(ready.status, 302) << ready.body << UpstreamTargets();
    const std::string location = ready.header("location");
    ASSERT_TRUE(location.starts_with("/file/")) << location;

    auto file = Fetch(port, "GET", TargetOf(location), {{"endpointID", ep}});
    EXPECT_EQ(file.status, 200) << location << " " << file.body;
    EXPECT_EQ(file.body, content);
    EXPECT_TRUE(file.header("content-disposition").starts_with("attachment; filename=\""))
        << file.header("content-disposition");
    EXPECT_EQ(DispositionFileName(file.header("content-disposition")), c.stored)
        << file.header("content-disposition");
  }
}

// A package of checksum type NONE is named by its URL and the credential headers it is fetched
// with: what one endpoint's cookie fetched is never served for another cookie or for none, and
// the same cookie shares one fetch. Without credentials the name is the URL's digest alone.
TEST_F(IntegrationTest, NonePackagesAreSharedOnlyUnderTheSameCredentials) {
  const std::string name = Unique("private") + ".txt";
  up.Handle("/" + name, [](const testsupport::RecordedRequest& r) {
    return testsupport::Reply{.body = "for [" + r.Header("Cookie") + "]"};
  });
  const std::string url = up.URL("/" + name);
  Start();
  auto ask = [&](const std::string& cookie) {
    Headers h = {
        {"url", url}, {"checksumType", "NONE"}, {"endpointID", Unique("ep")}, {"hostName", "h"}};
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return h;
  };
  struct Served {
    std::string location, body;
  };
  auto served = [&](const std::string& cookie) {
    auto r = AwaitFetched(ask(cookie));
    EXPECT_EQ(r.status, 302) << r.body << UpstreamTargets();
    const std::string location = TargetOf(r.header("location"));
    return Served{location, Fetch(port, "GET", location).body};
  };
  const Served alice = served("session=alice");
  const Served bob = served("session=bob");
  const Served aliceAgain = served("session=alice");
  const Served nobody = served("");
  EXPECT_EQ(alice.body, "for [session=alice]");
  EXPECT_EQ(bob.body, "for [session=bob]");
  EXPECT_EQ(aliceAgain.location, alice.location);
  EXPECT_EQ(aliceAgain.body, "for [session=alice]");
  EXPECT_EQ(nobody.body, "for []");
  EXPECT_NE(alice.location, bob.location);
  EXPECT_NE(nobody.location, alice.location);
  EXPECT_NE(nobody.location.find(testsupport::Md5Hex(url)), std::string::npos)
      << nobody.location << ": without credentials a package keeps the digest of its URL";
  int gets = 0;
  for (const auto& r : up.RequestsFor("/" + name)) gets += r.method == "GET";
  EXPECT_EQ(gets, 3) << UpstreamTargets();
}

// With checksum type NONE any endpoint could have the gateway fetch a service of the gateway's own
// machine or link and read the answer back from "/file/": local upstreams are refused unless the
// configuration allows them, the size probe included.
TEST_F(IntegrationTest, LocalUpstreamsOnlyWhenTheConfigurationAllowsThem) {
  const std::string refused =
      "upstream address 127.0.0.1 refused: loopback and link-local upstreams are not allowed";
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    auto c = std::make_shared<config::Config>(*cfg);
    c->AllowLocalUpstreams = allow;
    cfg = c;
    config::sConfig().ReplaceConfig(cfg);
    const std::string name = Unique("internal") + ".txt";
    up.Serve("/" + name, {.body = "internal answer"});
    const std::string url = up.URL("/" + name);
    Start();

    const Headers ask = {
        {"url", url}, {"checksumType", "NONE"}, {"endpointID", Unique("ep")}, {"hostName", "h"}};
    auto first = Fetch(port, "GET", "/download/", ask);
    EXPECT_EQ(first.status, 404) << first.body;
    auto ready = AwaitFetched(ask);
    if (allow) {
      ASSERT_EQ(ready.status, 302) << ready.body;
      auto file = Fetch(port, "GET", TargetOf(ready.header("location")));
      EXPECT_EQ(file.body, "internal answer");
      EXPECT_TRUE(log->Find("WARN", url).empty()) << "the probe was answered";
    } else {
      EXPECT_EQ(ready.status, 422) << ready.body;
      EXPECT_EQ(ready.body,
                server::PackageStatusJSON({"Blacklisted", 422, "package is black listed"}));
      EXPECT_TRUE(up.RequestsFor("/" + name).empty())
          << "neither the probe nor the fetch reached it";
      EXPECT_FALSE(
          log->Find("WARN",
                    "Download size could not be determined, but will attempt download: Head \"" +
                        url + "\": " + refused)
              .empty());
      auto blacklisted = parts->catalogue()->GetAllBlacklistedPackages();
      ASSERT_TRUE(blacklisted.has_value());
      const auto it =
          std::find_if(blacklisted->begin(), blacklisted->end(),
                       [&](const gateway::PackageDetails& p) { return p.RequestedURL == url; });
      ASSERT_NE(it, blacklisted->end());
      EXPECT_EQ(it->ErrorCode, "RequestExecutionFailed");
      EXPECT_NE(it->ErrorMessage.find(refused), std::string::npos) << it->ErrorMessage;
    }
    Stop();
  }
}

TEST_F(IntegrationTest, RefusalsAreReportedToTheAgentOverItsPipe) {
  auto c = std::make_shared<config::Config>(*cfg);
  c->MaxAllowedSizeInMBInt = 1;
  cfg = c;
  const std::string pipe = R"(\\.\pipe\)" + Unique("GatewayToCore");
  gatewayerror::SetPluginToAgentPipe(pipe);
  Agent agent(pipe, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string name = Unique("big") + ".msi";
  up.Serve("/" + name, {.generatedSize = 2 * 1048576});
  const std::string url = up.URL("/" + name);
  Start();

  auto r = Fetch(port, "GET", "/download/", Ask(url, Sha256(Unique("sum")), "ep-big"));
  const std::string text = "endpointID ep-big downloading url " + url +
                           " from gateway - download package size is 2MB, MaxAllowed size is 1MB";
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, server::PackageStatusJSON({"DownloadSizeTooLarge", 500, text}));
  auto reports = agent.Reports(1);
  ASSERT_EQ(reports.size(), 1u);
  const auto record = nlohmann::json::parse(reports[0]);
  EXPECT_EQ(record.at("errorTrace"), "DownloadSizeTooLarge : " + text);
  EXPECT_EQ(record.at("transactionID"), "GATEWAY-PLUGIN");
  for (const auto& req : up.RequestsFor("/" + name))
    EXPECT_EQ(req.method, "HEAD") << "nothing fetched";
}

// The size probe passes (a HEAD that says 100 bytes) or cannot tell (a HEAD refused, as URLs
// signed for GET only are), and the body has no end: the fetch stops at the cap, is reported to
// the agent like the probe's refusals, and the package is blacklisted after that one GET.
TEST_F(IntegrationTest, ABodyPastTheCapIsRefusedWhateverTheSizeProbeSawAndReportedToTheAgent) {
  auto c = std::make_shared<config::Config>(*cfg);
  c->MaxAllowedSizeInMBInt = 1;
  c->DownloadRetry = 2;
  cfg = c;
  const std::string pipe = R"(\\.\pipe\)" + Unique("GatewayToCore");
  gatewayerror::SetPluginToAgentPipe(pipe);
  Agent agent(pipe, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Start();
  struct Case {
    std::string name;
    testsupport::Reply head;
  };
  const std::vector<Case> cases = {
      {"short-head", {.headers = {{"Content-Length", "100"}}}},
      {"get-only", {.status = 403, .body = "signed for GET"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string path = "/" + Unique(cases[i].name) + ".bin";
    up.Handle(path, [head = cases[i].head](const testsupport::RecordedRequest& r) {
      if (r.method == "HEAD") return head;
      return testsupport::Reply{.generatedSize = testsupport::kEndless, .noLength = true};
    });
    const std::string url = up.URL(path), sum = testsupport::Sha256Hex(cases[i].name);
    const auto ask = Ask(url, sum, "ep-" + cases[i].name);
    EXPECT_EQ(Fetch(port, "GET", "/download/", ask).status, 404);
    auto r = AwaitFetched(ask);
    EXPECT_EQ(r.status, 422) << r.body << UpstreamTargets();
    const std::string text = "endpointID ep-" + cases[i].name + " downloading url " + url +
                             " from gateway - download package body passed " +
                             std::to_string(2 * 1048576 - 1) + " bytes, MaxAllowed size is 1MB";
    auto reports = agent.Reports(i + 1);
    ASSERT_EQ(reports.size(), i + 1);
    const auto record = nlohmann::json::parse(reports[i]);
    EXPECT_EQ(record.at("errorTrace"), "DownloadSizeTooLarge : " + text);
    EXPECT_EQ(record.at("transactionID"), "GATEWAY-PLUGIN");
    auto logged = log->Find("ERROR", text);
    ASSERT_EQ(logged.size(), 1u) << log->Text();
    EXPECT_EQ(logged[0].code, "DownloadSizeTooLarge");
    int gets = 0;
    for (const auto& req : up.RequestsFor(path)) gets += req.method == "GET";
    EXPECT_EQ(gets, 1) << UpstreamTargets();
  }
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(cfg->DownloadPath, ec), end;
       !ec && it != end; it.increment(ec)) {
    EXPECT_FALSE(utils::IsTemporaryName(it->path().filename().string())) << it->path();
  }
  EXPECT_EQ(parts->diskBudget()->Reserved(), 0);
}

TEST_F(IntegrationTest, ListenFailureReportOutcomeIsLogged) {
  Start();
  const std::string pipe = R"(\\.\pipe\)" + Unique("GatewayToCore");
  gatewayerror::SetPluginToAgentPipe(pipe);
  struct Case {
    bool agentListens;
    std::string logged;  // the start of the outcome line
  };
  const std::vector<Case> cases = {
      {true,
       "sent error to agentCore: <nil>, got response: {Status:202 TransactionID:reply-1 "
       "Body:\"ok\"}"},
      {false, "sent error to agentCore: NamedPipCreationFailed failed to create pipe " + pipe},
  };
  for (const auto& c : cases) {
    std::optional<Agent> agent;
    if (c.agentListens)
      agent.emplace(
          pipe, "HTTP/1.1 202 Accepted\r\nX-Request-Id: reply-1\r\nContent-Length: 2\r\n\r\nok");
    auto taken = std::make_shared<config::Config>(*cfg);
    taken->Port = port;
    auto seen = std::make_shared<FakeLog>();
    auto reporter = std::make_shared<gatewayerror::GatewayError>(cfg, seen);
    reporter->DialTimeout = std::chrono::milliseconds(300);  // an agent pipe that never appears
    server::HTTPServerParts httpParts;
    httpParts.config = taken;
    httpParts.log = seen;
    httpParts.reporter = server::AgentErrorReporter(reporter);
    auto second = std::make_shared<server::HTTPServer>(std::move(httpParts));
    second->StartHTTPServer(contextutil::Context::Background());  // returns: the port is taken
    auto lines = seen->Find("INFO", "sent error to agentCore: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].message.starts_with(c.logged)) << lines[0].message;
    if (!c.agentListens) {
      EXPECT_TRUE(lines[0].message.ends_with("got response: <nil>")) << lines[0].message;
    }
    if (agent) {
      const auto record = nlohmann::json::parse(agent->Reports(1).at(0));
      EXPECT_TRUE(record.at("errorTrace")
                      .get<std::string>()
                      .starts_with("Starting HTTP Server failed with error: "));
    }
  }
}

// A download directory and a package name outside ASCII: the package is fetched, served through
// the redirect, counted in the directory's size and purged with every character intact (on
// Windows each name crosses into the system as UTF-16). The expected paths are built from UTF-8
// literals by the standard library alone.
TEST_F(IntegrationTest, NonAsciiDownloadDirectoryAndPackageNameFromFetchToPurge) {
  const std::filesystem::path downloadDir =
      dir.Path() / std::filesystem::path(u8"Pak\u00e9te \u00dcn\u00efc\u00f8d\u00e9-\u65e5\u672c");
  std::filesystem::create_directories(downloadDir);
  auto c = std::make_shared<config::Config>(*cfg);
  c->DownloadPath = platform::FromFsPath(downloadDir);
  cfg = c;
  config::sConfig().ReplaceConfig(cfg);

  const std::string u = Unique("u");
  const std::u8string name =
      u8"\u00dcber-\u65e5\u672c-" + std::u8string(u.begin(), u.end()) + u8".msi";
  const std::string nameUtf8(name.begin(), name.end());
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 13) % 256);
  const std::string sum = Sha256(content);
  up.Serve("/%c3%9cber-%e6%97%a5%e6%9c%ac-" + u + ".msi", {.body = content});
  Start();

  const std::string ep = Unique("ep");
  const Headers ask = Ask(up.URL("/" + nameUtf8), sum, ep);
  EXPECT_EQ(Fetch(port, "GET", "/download/", ask).status, 404);
  auto ready = AwaitFetched(ask);
  ASSERT_EQ(ready.status, 302) << ready.body << UpstreamTargets();
  const std::string location = ready.header("location");
  ASSERT_TRUE(location.starts_with("/file/")) << location;

  const std::filesystem::path stored = downloadDir / "SHA256" / sum / std::filesystem::path(name);
  ASSERT_TRUE(std::filesystem::is_regular_file(stored)) << location;
  EXPECT_EQ(std::filesystem::file_size(stored), content.size());

  auto file = Fetch(port, "GET", TargetOf(location), {{"endpointID", ep}});
  ASSERT_EQ(file.status, 200) << location << " " << file.body;
  EXPECT_TRUE(file.body == content) << "the served bytes";
  EXPECT_EQ(DispositionFileName(file.header("content-disposition")), nameUtf8)
      << file.header("content-disposition");

  purging::PackagePurger purger(log, cfg, parts->catalogue());
  auto [sizeMB, sizeErr] = purger.DownloadDirSizeInMB();
  EXPECT_FALSE(sizeErr) << sizeErr.Text();
  EXPECT_EQ(sizeMB, 0);  // 300 kB: whole megabytes only, but the walk itself must succeed

  auto hosted = parts->catalogue()->GetAllHostedPackages();
  ASSERT_TRUE(hosted.has_value()) << hosted.error().Text();
  std::optional<gateway::PackageDetails> record;
  for (const auto& p : *hosted) {
    if (p.Checksum == sum) record = p;
  }
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(utils::PackageFilePath(*record), platform::FromFsPath(stored));
  ASSERT_FALSE(purger.DeletePackage(*record));
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_TRUE(std::filesystem::exists(downloadDir));  // the download directory itself stays
  EXPECT_EQ(Fetch(port, "GET", TargetOf(location), {{"endpointID", ep}}).status, 404);
}

#ifdef _WIN32
// A download directory named the Windows way, with its drive letter: the redirect's location
// carries the drive after "/file/", and that location leads back to the stored file, also when
// the client sends the drive letter in the other case and forward slashes only.
TEST_F(IntegrationTest, DriveLetterDownloadDirectoryRoundTripsThroughTheFileLocation) {
  const std::string downloadDir = platform::FromFsPath(dir.Path() / "dl");
  ASSERT_TRUE(downloadDir.size() > 3 && downloadDir[1] == ':' && downloadDir[2] == '\\')
      << downloadDir;
  std::filesystem::create_directories(dir.Path() / "dl");
  auto c = std::make_shared<config::Config>(*cfg);
  c->DownloadPath = downloadDir;
  cfg = c;
  config::sConfig().ReplaceConfig(cfg);

  const std::string name = Unique("drive") + ".msi";
  const std::string content(70000, 'd');
  up.Serve("/" + name, {.body = content});
  Start();
  const std::string ep = Unique("ep");
  const Headers ask = Ask(up.URL("/" + name), Sha256(content), ep);
  Fetch(port, "GET", "/download/", ask);
  auto ready = AwaitFetched(ask);
  ASSERT_EQ(ready.status, 302) << ready.body << UpstreamTargets();
  const std::string location = ready.header("location");
  const std::string drive = downloadDir.substr(0, 2);
  ASSERT_TRUE(location.starts_with("/file/" + drive)) << location;
  EXPECT_TRUE(
      std::filesystem::is_regular_file(dir.Path() / "dl" / "SHA256" / Sha256(content) / name));

  auto file = Fetch(port, "GET", TargetOf(location), {{"endpointID", ep}});
  ASSERT_EQ(file.status, 200) << location << " " << file.body;
  EXPECT_TRUE(file.body == content) << "the served bytes";

  std::string other = TargetOf(location);
  std::replace(other.begin(), other.end(), '\\', '/');
  const std::size_t at = std::string("/file/").size();
  other[at] = static_cast<char>(std::isupper(static_cast<unsigned char>(other[at]))
                                    ? std::tolower(other[at])
                                    : std::toupper(other[at]));
  auto again = Fetch(port, "GET", other, {{"endpointID", ep}});
  EXPECT_EQ(again.status, 200) << other << " " << again.body;
  EXPECT_TRUE(again.body == content) << "the served bytes through " << other;
}
#endif

// Two hosts serve one path and the first answers 503: its URL reads blacklisted, the good host's
// URL is fetched and served without "forceDownload", and the bad URL's record still says what
// became of it. A URL on a dead host that names the package's checksum and file name fails for
// itself only.
TEST_F(IntegrationTest, AFailingMirrorOrADeadURLNeverBlocksAnotherURLOfThePackage) {
  const std::string name = Unique("pkg") + ".bin";
  const std::string content(150000, 'm');
  const std::string sum = Sha256(content);
  testsupport::UpstreamServer good;
  up.Serve("/pub/" + name, {.status = 503});
  good.Serve("/pub/" + name, {.body = content});
  const std::string bad = up.URL("/pub/" + name), fine = good.URL("/pub/" + name);
  Start();

  EXPECT_EQ(Fetch(port, "GET", "/download/", Ask(bad, sum, "ep-bad")).status, 404);
  auto refused = AwaitFetched(Ask(bad, sum, "ep-bad"));
  ASSERT_EQ(refused.status, 422) << refused.body << UpstreamTargets();

  const auto asked = std::chrono::steady_clock::now();
  auto first = Fetch(port, "GET", "/download/", Ask(fine, sum, "ep-good"));
  EXPECT_EQ(first.status, 404) << first.body;
  auto hosted = AwaitFetched(Ask(fine, sum, "ep-good"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  ASSERT_EQ(hosted.status, 302) << hosted.body;
  RecordProperty("hosted_from_the_good_mirror_ms", std::to_string(took.count()));
  std::printf("hosted from the good mirror %lld ms after its first request\n",
              static_cast<long long>(took.count()));
  auto file = Fetch(port, "GET", TargetOf(hosted.header("location")), {{"endpointID", "ep-good"}});
  ASSERT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == content) << "the served bytes";
  std::size_t goodGets = 0;
  for (const auto& r : good.RequestsFor("/pub/" + name)) goodGets += r.method == "GET";
  EXPECT_EQ(goodGets, 1u);

  auto badRec = parts->catalogue()->GetPackageRecord(
      utils::RequestLocation(cfg->DownloadPath, bad, sum, "SHA256"), {});
  ASSERT_TRUE(badRec);
  EXPECT_EQ(badRec->Status, "Blacklisted");
  EXPECT_EQ(badRec->RequestedURL, bad);
  // Once the content is hosted its verified bytes are served for any URL that names it, the one
  // that failed included.
  EXPECT_EQ(Fetch(port, "GET", "/download/", Ask(bad, sum, "ep-bad")).status, 302);

  // The dead URL names another package's checksum and file name; the vendor's URL is fetched.
  const std::string victim = Unique("victim") + ".msi";
  const std::string victimBody(90000, 'v');
  const std::string victimSum = Sha256(victimBody);
  up.Serve("/vendor/" + victim, {.body = victimBody});
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort()) + "/x/" + victim;
  const std::string vendor = up.URL("/vendor/" + victim);
  Fetch(port, "GET", "/download/", Ask(dead, victimSum, "ep-x"));
  ASSERT_EQ(AwaitFetched(Ask(dead, victimSum, "ep-x")).status, 422);
  EXPECT_EQ(Fetch(port, "GET", "/download/", Ask(vendor, victimSum, "ep-v")).status, 404);
  auto served = AwaitFetched(Ask(vendor, victimSum, "ep-v"));
  ASSERT_EQ(served.status, 302) << served.body << UpstreamTargets();
  EXPECT_TRUE(served.header("location").ends_with(victim)) << served.header("location");
}

// Waits (generously) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::size_t Gets(const testsupport::UpstreamServer& up, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : up.RequestsFor(path)) n += r.method == "GET";
  return n;
}

// A hosted file that is no longer the one verified (shorter, longer, or changed in place, which
// gives it a new time) is never served as hosted, by the running gateway or after a restart: the
// endpoint gets what a missing file gets, the fault is logged at error level and reported to the
// agent, and the next request for the package fetches it again and serves the verified bytes.
TEST_F(IntegrationTest, AHostedFileThatIsNotWhatWasVerifiedIsNeverServedAndIsFetchedAgain) {
  const std::string pipe = R"(\\.\pipe\)" + Unique("GatewayToCore");
  gatewayerror::SetPluginToAgentPipe(pipe);
  Agent agent(pipe, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  using Spoil = std::function<void(const std::filesystem::path&)>;
  const Spoil truncated = [](const std::filesystem::path& f) {
    std::filesystem::resize_file(f, std::filesystem::file_size(f) - 1);
  };
  const Spoil extended = [](const std::filesystem::path& f) {
    std::ofstream(f, std::ios::binary | std::ios::app) << 'x';
  };
  const Spoil flipped = [](const std::filesystem::path& f) {
    const auto before = std::filesystem::last_write_time(f);
    std::fstream io(f, std::ios::binary | std::ios::in | std::ios::out);
    io.seekg(1000);
    const char c = static_cast<char>(io.get());
    io.seekp(1000);
    io.put(static_cast<char>(c ^ 0x10));
    io.close();
    // Written in the same clock tick as the fetch or not, the change shows in the file's time.
    std::filesystem::last_write_time(f, before + std::chrono::seconds(2));
  };
  struct Case {
    const char* name;
    Spoil spoil;
    bool restart;  // spoiled while the gateway is down, found after its start
    const char* why;
  } cases[] = {
      {"truncated", truncated, false, "bytes on disk where"},
      {"extended", extended, false, "bytes on disk where"},
      {"bit-flipped", flipped, false, "was verified"},
      {"truncated across a restart", truncated, true, "bytes on disk where"},
      {"extended across a restart", extended, true, "bytes on disk where"},
      {"bit-flipped across a restart", flipped, true, "was verified"},
  };
  std::size_t reported = 0;
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(150000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>((i * 7 + reported) % 251);
    const std::string name = Unique("spoiled") + ".bin";
    const std::string sum = Sha256(content);
    up.Serve("/" + name, {.body = content});
    const auto ask = Ask(up.URL("/" + name), sum, "ep-spoil");
    Fetch(port, "GET", "/download/", ask);
    auto redirect = AwaitFetched(ask);
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    const std::string location = TargetOf(redirect.header("location"));
    ASSERT_EQ(Fetch(port, "GET", location, {{"endpointID", "ep-spoil"}}).body, content);

    c.spoil(HostedPath(sum, name));
    if (c.restart) Restart();
    auto refused = Fetch(port, "GET", location, {{"endpointID", "ep-spoil"}});
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, server::PackageStatusJSON(
                                {"DoesNotExists", 404, "package " + name + " does not exist"}));
    EXPECT_EQ(refused.header("etag"), "") << "nothing of the file goes out";
    bool logged = false;
    for (const auto& l : log->Find("ERROR", name))
      logged =
          logged || (l.code == "HostedFileChanged" && l.message.find(c.why) != std::string::npos);
    EXPECT_TRUE(logged) << log->Text();
    auto reports = agent.Reports(++reported);
    ASSERT_EQ(reports.size(), reported);
    EXPECT_NE(nlohmann::json::parse(reports.back())
                  .at("errorTrace")
                  .get<std::string>()
                  .find("HostedFileChanged : hosted file "),
              std::string::npos)
        << reports.back();
    // Asked for again, it does not redirect to those bytes: it is missing, fetched, and served.
    EXPECT_EQ(Fetch(port, "GET", "/download/", ask).status, 404);
    auto again = AwaitFetched(ask);
    ASSERT_EQ(again.status, 302) << again.body;
    auto served =
        Fetch(port, "GET", TargetOf(again.header("location")), {{"endpointID", "ep-spoil"}});
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.body == content) << "the verified bytes";
    EXPECT_EQ(Gets(up, "/" + name), 2u) << UpstreamTargets();
    auto rec = parts->catalogue()->GetPackageRecord(
        utils::RequestLocation(cfg->DownloadPath, up.URL("/" + name), sum, "SHA256"), {});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, "Downloaded");
    EXPECT_NE(rec->VerifiedFileTimeUTC, util::kZeroTime);
  }
}

// A fetch forced for another URL of a hosted package, whose upstream names the file as the first
// URL's was named, replaces those bytes: the first URL's record keeps the time of the bytes it was
// given. The file, verified by the new fetch, is served for both, and nothing is fetched again.
TEST_F(IntegrationTest, AFileAForcedFetchWroteAnewIsServedForEveryRecordThatNamesIt) {
  Start();
  const std::string content(80000, 'f');
  const std::string sum = Sha256(content);
  const std::string name = Unique("shared") + ".bin";
  up.Serve("/a/" + name, {.body = content});
  up.Serve("/c/other.bin",
           {.headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}},
            .body = content});
  const auto askA = Ask(up.URL("/a/" + name), sum, "ep-a");
  Fetch(port, "GET", "/download/", askA);
  auto a = AwaitFetched(askA);
  ASSERT_EQ(a.status, 302) << a.body;
  const std::string location = TargetOf(a.header("location"));
  const auto first = platform::Env::Default()->ModifiedTime(HostedPath(sum, name).string());
  ASSERT_TRUE(first.has_value());

  auto askC = Ask(up.URL("/c/other.bin"), sum, "ep-c");
  askC.push_back({"forceDownload", "true"});
  EXPECT_EQ(Fetch(port, "GET", "/download/", askC).status, 404);
  ASSERT_TRUE(Eventually([&] {
    return Gets(up, "/c/other.bin") == 1 &&
           parts->downloads().Queued() + parts->downloads().UnderWay() == 0;
  })) << UpstreamTargets();
  auto c = Fetch(port, "GET", "/download/", askC);
  ASSERT_EQ(c.status, 302) << c.body;
  ASSERT_EQ(TargetOf(c.header("location")), location) << "the upstream's name";
  const auto second = platform::Env::Default()->ModifiedTime(HostedPath(sum, name).string());
  ASSERT_TRUE(second.has_value());
  ASSERT_NE(*second, *first) << "the forced fetch wrote the file anew";

  for (const char* ep : {"ep-a", "ep-c"}) {
    auto served = Fetch(port, "GET", location, {{"endpointID", ep}});
    EXPECT_EQ(served.status, 200) << ep << " " << served.body << log->Text();
    EXPECT_TRUE(served.body == content) << ep;
  }
  EXPECT_TRUE(log->Find("ERROR", name).empty()) << log->Text();
  EXPECT_EQ(Fetch(port, "GET", "/download/", askA).status, 302);
  EXPECT_EQ(Gets(up, "/a/" + name), 1u) << UpstreamTargets();
  EXPECT_EQ(Gets(up, "/c/other.bin"), 1u) << UpstreamTargets();
}

// Only files that a hosted package's record names are served: one put beside them by hand (or
// left by anything but a verified fetch) is not, while its neighbour is.
TEST_F(IntegrationTest, AFileNoHostedRecordNamesIsNotServed) {
  Start();
  const std::string content(50000, 'h');
  const std::string name = Unique("named") + ".bin";
  const std::string sum = Sha256(content);
  up.Serve("/" + name, {.body = content});
  const auto ask = Ask(up.URL("/" + name), sum, "ep-stray");
  Fetch(port, "GET", "/download/", ask);
  auto redirect = AwaitFetched(ask);
  ASSERT_EQ(redirect.status, 302) << redirect.body;
  const std::string location = TargetOf(redirect.header("location"));
  std::ofstream(HostedPath(sum, "stray.bin"), std::ios::binary) << content;
  const std::string stray = location.substr(0, location.size() - name.size()) + "stray.bin";
  auto r = Fetch(port, "GET", stray, {{"endpointID", "ep-stray"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            server::PackageStatusJSON({"DoesNotExists", 404, "package stray.bin does not exist"}));
  EXPECT_TRUE(Fetch(port, "GET", location, {{"endpointID", "ep-stray"}}).body == content);
}

// A hosted file the system cannot open or read (a broken disk, a scanner's lock: injected here,
// since this machine's account reads any file) is logged at error level with the system's reason,
// reported to the agent and handled as missing; the next request fetches the package again.
TEST_F(IntegrationTest, AnUnreadableHostedFileIsLoggedReportedAndHandledAsMissing) {
  const std::string pipe = R"(\\.\pipe\)" + Unique("GatewayToCore");
  gatewayerror::SetPluginToAgentPipe(pipe);
  Agent agent(pipe, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // A file whose reads fail as a failing disk's do.
  struct FailingReads final : platform::ReadOnlyFile {
    std::unique_ptr<platform::ReadOnlyFile> real;
    errors::Result<std::size_t> ReadAt(void*, std::size_t, std::uint64_t) override {
      return errors::Fail(platform::OSError(EIO));
    }
    errors::Result<std::uint64_t> Size() override { return real->Size(); }
    errors::Result<std::chrono::system_clock::time_point> ModifiedTime() override {
      return real->ModifiedTime();
    }
    std::intptr_t NativeHandle() const override { return real->NativeHandle(); }
  };
  enum class Fault { kNone, kOpen, kRead };
  auto fault = std::make_shared<std::atomic<Fault>>(Fault::kNone);
  openFile =
      [fault](const std::string& root,
              const std::string& path) -> errors::Result<std::unique_ptr<platform::ReadOnlyFile>> {
    const Fault f = fault->exchange(Fault::kNone);  // once: the fetched-again file reads well
    if (f == Fault::kOpen) return errors::Fail(platform::PathError("open", path, EACCES));
    auto file = platform::OpenReadOnlyBelow(root, path);
    if (f != Fault::kRead || !file) return file;
    auto failing = std::make_unique<FailingReads>();
    failing->real = std::move(*file);
    return std::unique_ptr<platform::ReadOnlyFile>(std::move(failing));
  };
  Start();
  struct Case {
    const char* name;
    Fault fault;
    std::string reason;
  } cases[] = {
      {"cannot be opened", Fault::kOpen, platform::OSError(EACCES).Text()},
      {"cannot be read", Fault::kRead, platform::OSError(EIO).Text()},
  };
  std::size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content(120000, static_cast<char>('a' + reported));
    const std::string name = Unique("unreadable") + ".bin";
    const std::string sum = Sha256(content);
    up.Serve("/" + name, {.body = content});
    const auto ask = Ask(up.URL("/" + name), sum, "ep-unreadable");
    Fetch(port, "GET", "/download/", ask);
    auto redirect = AwaitFetched(ask);
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    const std::string location = TargetOf(redirect.header("location"));

    fault->store(c.fault);
    auto refused = Fetch(port, "GET", location, {{"endpointID", "ep-unreadable"}});
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, server::PackageStatusJSON(
                                {"DoesNotExists", 404, "package " + name + " does not exist"}));
    bool logged = false;
    for (const auto& l : log->Find("ERROR", name)) {
      logged = logged ||
               (l.code == "HostedFileUnreadable" && l.message.find(c.reason) != std::string::npos);
    }
    EXPECT_TRUE(logged) << "error with the reason " << c.reason << "\n" << log->Text();
    auto reports = agent.Reports(++reported);
    ASSERT_EQ(reports.size(), reported);
    const std::string trace =
        nlohmann::json::parse(reports.back()).at("errorTrace").get<std::string>();
    EXPECT_TRUE(trace.starts_with("HostedFileUnreadable : hosted file ")) << trace;
    EXPECT_NE(trace.find(c.reason), std::string::npos) << trace;

    EXPECT_EQ(Fetch(port, "GET", "/download/", ask).status, 404) << "missing: its job takes it on";
    auto again = AwaitFetched(ask);
    ASSERT_EQ(again.status, 302) << again.body;
    EXPECT_TRUE(
        Fetch(port, "GET", TargetOf(again.header("location")), {{"endpointID", "ep-unreadable"}})
            .body == content);
    // The file reads again by then (the fault was injected once): its bytes are hashed and found
    // to match before it is hosted again, so the upstream is not asked a second time.
    std::size_t adopted = 0;
    for (const auto& l : log->Find("INFO", ": found on disk, its bytes match"))
      adopted += l.message.find(name) != std::string::npos;
    EXPECT_EQ(adopted, 1u) << log->Text();
    EXPECT_EQ(Gets(up, "/" + name), 1u) << UpstreamTargets();
  }
}

// The scrub hashes hosted files again in the background: a bit flipped on disk with the file's
// size and time kept (what only the bytes tell) is found, logged and reported, and the next
// request fetches the package again; a record without a verified time gets one from the pass.
// With a rate of 0 there is no scrub.
TEST_F(IntegrationTest, TheScrubFindsAFlippedBitAndTheNextRequestFetchesThePackageAgain) {
  const std::string pipe = R"(\\.\pipe\)" + Unique("GatewayToCore");
  gatewayerror::SetPluginToAgentPipe(pipe);
  Agent agent(pipe, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Start();
  struct Package {
    std::string name, content, sum;
    Headers ask;
    std::string location;
  };
  auto host = [&](const std::string& prefix, char fill) {
    Package p{Unique(prefix) + ".bin", std::string(300000, fill), "", {}, ""};
    p.sum = Sha256(p.content);
    up.Serve("/" + p.name, {.body = p.content});
    p.ask = Ask(up.URL("/" + p.name), p.sum, "ep-scrub");
    Fetch(port, "GET", "/download/", p.ask);
    auto r = AwaitFetched(p.ask);
    EXPECT_EQ(r.status, 302) << r.body;
    p.location = TargetOf(r.header("location"));
    return p;
  };
  Package rotten = host("rotten", 'r');
  Package sound = host("sound", 's');
  ASSERT_FALSE(HasFailure());
  // A record of an older build: no time noted.
  const std::string soundKey =
      utils::RequestLocation(cfg->DownloadPath, up.URL("/" + sound.name), sound.sum, "SHA256");
  ASSERT_TRUE(parts->catalogue()->UpdatePackageRecordFunc(soundKey,
                                                          [](gateway::PackageDetails& p) {
                                                            p.VerifiedFileTimeUTC = util::kZeroTime;
                                                            return errors::Error();
                                                          },
                                                          {}));

  const auto file = HostedPath(rotten.sum, rotten.name);
  {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(123456);
    io.put('R' ^ 0x01);
  }
  // Rot on the disk changes no time: the record is made to agree with the file's size and time
  // again, so that only its bytes tell.
  const auto rotAt = platform::Env::Default()->ModifiedTime(file.string());
  ASSERT_TRUE(rotAt.has_value());
  const std::string rottenKey =
      utils::RequestLocation(cfg->DownloadPath, up.URL("/" + rotten.name), rotten.sum, "SHA256");
  ASSERT_TRUE(parts->catalogue()->UpdatePackageRecordFunc(rottenKey,
                                                          [&](gateway::PackageDetails& p) {
                                                            p.VerifiedFileTimeUTC =
                                                                downloadmanager::RecordTime(*rotAt);
                                                            return errors::Error();
                                                          },
                                                          {}));

  {
    auto off = std::make_shared<config::Config>(*cfg);
    off->ScrubRateInMBps = 0;
    auto m = parts->NewDownloadManager(off);
    m->ScrubHostedFiles(contextutil::Context::Background());  // returns at once
    EXPECT_EQ(log->Find("INFO", "scrub of hosted files is off").size(), 1u);
  }
  auto [scrubCtx, stopScrub] = contextutil::Context::WithCancel(contextutil::Context::Background());
  std::thread scrub([m = manager, c = scrubCtx] { m->ScrubHostedFiles(c); });
  const bool passed =
      Eventually([&] { return !log->Find("INFO", "scrub of hosted files done").empty(); });
  stopScrub();
  scrub.join();
  ASSERT_TRUE(passed) << log->Text();
  EXPECT_EQ(log->Find("INFO", "scrub of hosted files done: 2 of 2 files, 0.6 MiB read").size(), 1u)
      << log->Text();
  bool found = false;
  for (const auto& l : log->Find("ERROR", rotten.name))
    found = found || (l.code == "HostedFileChanged" && l.message.find("hash") != std::string::npos);
  EXPECT_TRUE(found) << log->Text();
  auto reports = agent.Reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(rotten.name), std::string::npos) << reports[0];
  EXPECT_TRUE(log->Find("ERROR", sound.name).empty()) << log->Text();
  auto soundRec = parts->catalogue()->GetPackageRecord(soundKey, {});
  ASSERT_TRUE(soundRec);
  EXPECT_EQ(soundRec->Status, "Downloaded");
  const auto soundAt =
      platform::Env::Default()->ModifiedTime(HostedPath(sound.sum, sound.name).string());
  ASSERT_TRUE(soundAt.has_value());
  EXPECT_EQ(soundRec->VerifiedFileTimeUTC, downloadmanager::RecordTime(*soundAt));

  EXPECT_EQ(Fetch(port, "GET", rotten.location, {{"endpointID", "ep-scrub"}}).status, 404);
  EXPECT_EQ(Fetch(port, "GET", "/download/", rotten.ask).status, 404);
  auto again = AwaitFetched(rotten.ask);
  ASSERT_EQ(again.status, 302) << again.body;
  EXPECT_TRUE(
      Fetch(port, "GET", TargetOf(again.header("location")), {{"endpointID", "ep-scrub"}}).body ==
      rotten.content);
  EXPECT_EQ(Gets(up, "/" + rotten.name), 2u) << UpstreamTargets();
  EXPECT_TRUE(Fetch(port, "GET", sound.location, {{"endpointID", "ep-scrub"}}).body ==
              sound.content);
  EXPECT_EQ(Gets(up, "/" + sound.name), 1u) << UpstreamTargets();
}

}  // namespace
