#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "service/gateway_server.h"
#include "control/purging.h"
#include "control/reload.h"
#include "control/shutdown.h"
#include "control/statistics.h"
#include "namedpipes/pipe_transport.h"
#include "plugin/protocol/http/server_http.h"
#include "src/control/fixture.h"
#include "support/agentlink_pipes.h"
#ifdef _WIN32
#include "support/wine_windows.h"
#endif

namespace {

using namespace std::chrono_literals;
const std::string kPipe = testsupport::UniquePipeName(R"(\\.\pipe\CoreToGateway)");

// Reads everything until the gateway closes the connection (or 60 s pass).
std::string ReadAll(namedpipes::Conn& conn) {
  conn.SetReadDeadline(std::chrono::system_clock::now() + 60s);
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(errors::EndOfStream())) << n.error().Text();
      return out;
    }
    out.append(buf, *n);
  }
}

// One exchange as the agent core makes it: connect, write the request, read until closed.
std::string Exchange(const std::string& request) {
  auto conn = namedpipes::GetPipeClient()->DialPipe(kPipe, 60s);
  EXPECT_TRUE(conn.has_value()) << conn.error().Text();
  if (!conn) return {};
  EXPECT_TRUE(io::WriteString(**conn, request).has_value());
  std::string reply = ReadAll(**conn);
  (*conn)->Close();
  return reply;
}

// As Exchange, but the request ends with the client's end-of-writing (a request cut short). Byte
// pipes on Windows have no end-of-writing: a client that stops writing there has gone.
#ifndef _WIN32
std::string ExchangeHalfClosed(const std::string& request) {
  auto file = namedpipes::SocketPath(kPipe);
  EXPECT_TRUE(file.has_value());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", file->c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}
#endif

std::string Request(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost:\r\nContent-Length: 0\r\n\r\n";
}

std::shared_ptr<config::Config> Paths(std::string shutdown, std::string reload, std::string stats,
                                      std::string purge) {
  auto cfg = std::make_shared<config::Config>();
  cfg->PluginPath = {std::move(shutdown), std::move(reload), std::move(stats), std::move(purge)};
  return cfg;
}

// The request loop over a real pipe. The run cycle is replaced by a stand-in that, like the real
// one, closes the listener once the main context is cancelled.
class RequestLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedStatistics_ = control::GetStatisticsHandler;
    control::GetStatisticsHandler = [this](service::GatewayParts&) {
      return std::make_shared<control::Statistics>(components_.log, components_.catalogue,
                                                   components_.cfg, components_.purger,
                                                   statisticsDb_ ? statisticsDb_ : components_.db);
    };
    gs_.SetCfg(Paths("/shutdown", "/reloadConfig", "/statistics", "/purging"));
    gs_.Logger = log_;
    gs_.Parts = &parts_;
    gs_.CancelFunc = cancel_;
    gs_.GlobalWait = std::make_shared<util::WaitGroup>();
    gs_.LocalWait = std::make_shared<util::WaitGroup>();
    gs_.AgentToPluginPipe = kPipe;
    gs_.ReloadChan = std::make_shared<service::ReloadQueue>(1);
    gs_.HttpServerFactory = std::make_shared<protocol::http::ServerHTTPFactory>();
    gs_.ControlReadTimeout = controlReadTimeout_;
    gs_.RunCycle = [this](const contextutil::Context& mainCtx) {
      cycleStarted_.set_value();
      mainCtx.SleepFor(24h);
      gs_.Listener()->Close();
      cycleEnded_.set_value();
    };
    loop_ = std::thread([this] { gs_.Process(ctx_); });
    ASSERT_EQ(cycleStarted_.get_future().wait_for(60s), std::future_status::ready);
    log_->Clear();
  }

  void TearDown() override {
    Stop();
    if (savedStatistics_)
      control::GetStatisticsHandler = savedStatistics_;  // unset when SetUp skipped
  }

  void Stop() {
    if (!loop_.joinable()) return;
    cancel_();
    loop_.join();
    EXPECT_EQ(cycleEnded_.get_future().wait_for(60s), std::future_status::ready);
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : log_->Lines())
      out.push_back(l.level + " " + l.code + (l.code.empty() ? "" : " ") + l.message);
    return out;
  }

  testsupport::ScopedPipeDir pipes_;
  controltest::Components components_;
  service::GatewayParts parts_{
      components_.log, components_.cfg, {components_.tmp.File("parts.db")}};
  std::shared_ptr<model::GatewayDb> statisticsDb_;
  std::shared_ptr<testsupport::CaptureLog> log_ = std::make_shared<testsupport::CaptureLog>();
  contextutil::Context ctx_ = contextutil::Context::Background();
  contextutil::CancelFunc cancel_;
  service::GatewayServer gs_;
  std::promise<void> cycleStarted_, cycleEnded_;
  std::thread loop_;
  decltype(control::GetStatisticsHandler) savedStatistics_;
  std::chrono::nanoseconds controlReadTimeout_ = 60s;

 public:
  RequestLoopTest() {
    std::tie(ctx_, cancel_) = contextutil::Context::WithCancel(contextutil::Context::Background());
  }
};

bool WaitCount(const util::WaitGroup& wg, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (wg.Count() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(RequestLoopTest, StatisticsRequestIsAnsweredAndClientStatsClearedAfterTheReply) {
  components_.AddClient("ep-1", 42);
  const std::string reply = Exchange(Request("/statistics"));
  ASSERT_TRUE(
      reply.starts_with("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
                        "Corvane-Plugin-Persist-Data: true\r\nX-Request-Id: "))
      << reply;
  EXPECT_NE(reply.find("\r\n\r\n"
                       R"({"clientStats":[{"endpointID":"ep-1")"),
            std::string::npos)
      << reply;
  // The after-reply step ran before the connection was closed.
  auto rows = components_.db->GetAllClientStatistics();
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

// A purge runs beside the loop: while one is held in the middle of removing a file, a statistics
// request is answered; the purge answers "DONE" once it has ended.
TEST_F(RequestLoopTest, AStatisticsRequestIsAnsweredWhileAPurgeRuns) {
  const auto saved = control::GetPurgingHandler;
  control::GetPurgingHandler = [this](service::GatewayParts&) {
    return std::make_shared<control::Purging>(components_.log, components_.db, components_.purger,
                                              components_.cfg);
  };
  auto old = components_.AddPackage("old.msi", "Downloaded", 10, std::chrono::hours(41 * 24));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  components_.env.removePath = [&, done = false](const std::string& path) mutable {
    if (!done) {
      done = true;
      entered.set_value();
      released.wait();
    }
    return platform::Env::Default()->RemovePathIfExists(path);
  };
  auto purge = std::async(std::launch::async, [] { return Exchange(Request("/purging")); });
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  const std::string stats = Exchange(Request("/statistics"));
  release.set_value();
  EXPECT_TRUE(stats.starts_with("HTTP/1.1 200 OK\r\n")) << stats;
  const std::string done = purge.get();
  EXPECT_TRUE(done.starts_with("HTTP/1.1 200 OK\r\n")) << done;
  EXPECT_TRUE(done.ends_with("\r\n\r\nDONE")) << done;
  EXPECT_FALSE(std::filesystem::exists(old.FileLocation));
  control::GetPurgingHandler = saved;
}

// Purges asked for at once are answered in turn, each after a purge of its own, and the loop's end
// waits for the one under way.
TEST_F(RequestLoopTest, PurgesAskedForAtOnceAreAllAnswered) {
  const auto saved = control::GetPurgingHandler;
  control::GetPurgingHandler = [this](service::GatewayParts&) {
    return std::make_shared<control::Purging>(components_.log, components_.db, components_.purger,
                                              components_.cfg);
  };
  std::vector<std::future<std::string>> purges;
  for (int i = 0; i < 4; ++i)
    purges.push_back(std::async(std::launch::async, [] { return Exchange(Request("/purging")); }));
  for (auto& p : purges) EXPECT_TRUE(p.get().ends_with("\r\n\r\nDONE"));
  EXPECT_EQ(components_.log->Find("INFO", "purging finised successfully!!").size(), 4u);
  control::GetPurgingHandler = saved;
}

TEST_F(RequestLoopTest, ClientThatLeavesWithoutSendingGetsNothingAndCausesNoLogLine) {
  {
    auto conn = namedpipes::GetPipeClient()->DialPipe(kPipe, 60s);
    ASSERT_TRUE(conn.has_value());
    (*conn)->Close();
  }
  // Connections are served one after another: once this one is answered, the first is done.
  EXPECT_EQ(Exchange(Request("/nope")), "");
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"ERROR ErrHandleRouteRequest Failed to get request handler, "
                                     "Err: invalid request path, path: /nope"});
}

TEST_F(RequestLoopTest, PathsThatMatchNoConfiguredPathGetNoReply) {
  for (const std::string path : {"/nope", "/statistics?x=1", "/Statistics", "/statistics/"}) {
    SCOPED_TRACE(path);
    log_->Clear();
    EXPECT_EQ(Exchange(Request(path)), "");
    EXPECT_EQ(Messages(),
              std::vector<std::string>{"ERROR ErrHandleRouteRequest Failed to get request handler, "
                                       "Err: invalid request path, path: " +
                                       path});
  }
}

TEST_F(RequestLoopTest, MalformedOrIncompleteRequestsGetA500WithTheListenerCode) {
  struct Case {
    const char* name;
    std::string bytes;
    bool halfClose;
  } cases[] = {
      {"garbage", "GARBAGE\x01\x02 not http at all\r\n\r\n", false},
      {"cut off in the headers", "POST /statistics HTTP/1.1\r\nHost:\r\nX-Partial: va", true},
      {"cut off in the body", "POST /statistics HTTP/1.1\r\nContent-Length: 50\r\n\r\nonly part",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
#ifdef _WIN32
    if (tc.halfClose) continue;
    const std::string reply = Exchange(tc.bytes);
#else
    log_->Clear();
    const std::string reply = tc.halfClose ? ExchangeHalfClosed(tc.bytes) : Exchange(tc.bytes);
#endif
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"))
        << reply;
    EXPECT_NE(reply.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\r\nCorvane-Plugin-Error-Code: ErrGatewayMsgListener\r\n"),
              std::string::npos);
    auto lines = log_->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "INFO");
    EXPECT_EQ(lines[0].message, "handleRequest ErrGatewayMsgListener");
  }
  // The loop goes on serving.
  EXPECT_TRUE(Exchange(Request("/statistics")).starts_with("HTTP/1.1 200 OK"));
}

TEST_F(RequestLoopTest, HugeHeaderLineIsRefusedWithoutReadingItAllAndTheLoopGoesOn) {
  auto conn = namedpipes::GetPipeClient()->DialPipe(kPipe, 60s);
  ASSERT_TRUE(conn.has_value());
  const std::string head = "POST /statistics HTTP/1.1\r\nX-Huge: ";
  const std::size_t total = 10u << 20;
  // The writer stops as soon as the gateway has closed its end.
  auto written = std::async(std::launch::async, [c = *conn, &head, total] {
    std::size_t sent = 0;
    if (!io::WriteString(*c, head)) return sent;
    const std::string chunk(64 << 10, 'a');
    while (sent < total) {
      if (!io::WriteString(*c, chunk)) break;
      sent += chunk.size();
    }
    return sent;
  });
  const std::string reply = ReadAll(**conn);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Corvane-Plugin-Error-Code: ErrGatewayMsgListener"), std::string::npos);
  ASSERT_EQ(written.wait_for(60s), std::future_status::ready);
  // The gateway read about its header bound (1 MiB) plus what the socket buffers hold, not 10 MiB.
  EXPECT_LT(written.get(), total / 2);
  (*conn)->Close();
  EXPECT_TRUE(Exchange(Request("/statistics")).starts_with("HTTP/1.1 200 OK"));
}

// No control request is left without a reply: a statistics request whose catalogue is not built
// is answered with what could be read. A failing after-reply step is logged by the loop.
TEST_F(RequestLoopTest,
       AStatisticsRequestWithAFailingPartIsAnsweredAndAFailingAfterReplyStepIsLogged) {
  components_.catalogue = std::make_shared<cache::MemoryCatalogue>(
      components_.log, components_.cfg, [] { return std::shared_ptr<model::GatewayDb>(); });
  const std::string reply = Exchange(Request("/statistics"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{}")) << reply;
  EXPECT_TRUE(log_->Find("ERROR", "Failed to process request, Err: ").empty());
  EXPECT_EQ(components_.log->Find("ERROR", "fialed to get all hosted packages with error: ").size(),
            1u);

  components_.catalogue->Init();
  statisticsDb_ =
      std::make_shared<controltest::ClearingDb>(errors::Error::New("database is locked"));
  log_->Clear();
  EXPECT_TRUE(Exchange(Request("/statistics")).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(Messages(), std::vector<std::string>{"ERROR ErrHandleRouteRequest Failed to process "
                                                 "post route hook, Err: database is locked"});
}

TEST_F(RequestLoopTest, ControlPathsAreReadAfreshForEveryRequest) {
  EXPECT_EQ(Exchange(Request("/stats-v2")), "");
  gs_.SetCfg(Paths("/shutdown", "/reloadConfig", "/stats-v2", "/purging"));
  EXPECT_TRUE(Exchange(Request("/stats-v2")).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(Exchange(Request("/statistics")), "");
}

TEST_F(RequestLoopTest, CancellationEndsTheLoopAfterTheListenerIsClosed) {
  // The run-cycle task was counted before it started (start-up's wait at exit relies on it), and
  // is released when it ends.
  EXPECT_EQ(gs_.GlobalWait->Count(), 1);
  Stop();
  EXPECT_TRUE(WaitCount(*gs_.GlobalWait, 0));
  auto messages = Messages();
  // The failed accept is logged when the loop was already waiting in it as the listener closed;
  // when the loop sees the cancellation first, it ends without accepting again.
  const std::string acceptFailed =
      "INFO error while accepting request from AC use of closed network connection:";
  if (!messages.empty() && messages.front() == acceptFailed) messages.erase(messages.begin());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "INFO main context has been cancelled. Stop gateway server pipe",
                          "INFO server listener has been closed",
                      }));
}

// The loop with a short read deadline for accepted connections.
class ShortDeadlineLoopTest : public RequestLoopTest {
 protected:
  ShortDeadlineLoopTest() { controlReadTimeout_ = 300ms; }
};

// A client that connects and sends nothing, or stops in the middle of its request, is closed once
// the deadline passes, and the next client is served.
TEST_F(ShortDeadlineLoopTest, AnIdleOrStalledClientIsClosedAndTheNextOneServed) {
  for (const std::string& sent :
       {std::string(), std::string("POST /statistics HTTP/1.1\r\nHost:")}) {
    SCOPED_TRACE(sent.empty() ? "idle" : "stalled");
    auto idle = namedpipes::GetPipeClient()->DialPipe(kPipe, 60s);
    ASSERT_TRUE(idle.has_value());
    if (!sent.empty()) {
      ASSERT_TRUE(io::WriteString(**idle, sent).has_value());
    }
    // The gateway closes it: the client's read ends (with whatever it was told).
    ReadAll(**idle);
    (*idle)->Close();
    EXPECT_EQ(Exchange(Request("/statistics")).substr(0, 15), "HTTP/1.1 200 OK");
  }
}

// An interrupt closes the connection in progress: the loop ends although a client holds it.
TEST_F(RequestLoopTest, CancellationClosesTheConnectionInProgress) {
  auto idle = namedpipes::GetPipeClient()->DialPipe(kPipe, 60s);
  ASSERT_TRUE(idle.has_value());
  // Give the loop time to take the connection (on a slow machine it may not have; the test then
  // shows less, never fails wrongly).
  std::this_thread::sleep_for(200ms);
  auto stopped = std::async(std::launch::async, [this] { Stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
  (*idle)->Close();
}

TEST(GetRouteHandler, FirstEqualPathWinsInTableOrder) {
  service::GatewayServer gs;
  gs.Logger = std::make_shared<testsupport::CaptureLog>();
  gs.ReloadChan = std::make_shared<service::ReloadQueue>(1);
  testsupport::TempDir tmp;
  service::GatewayParts parts(gs.Logger, std::make_shared<config::Config>(),
                              {tmp.File("parts.db")});
  gs.Parts = &parts;
  const auto saved = control::GetStatisticsHandler;
  control::GetStatisticsHandler = [](service::GatewayParts&) {
    return std::make_shared<control::Statistics>(nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  struct Case {
    std::shared_ptr<config::Config> cfg;
    const char* want;
  } cases[] = {
      {Paths("/same", "/same", "/same", "/same"), "shutdown"},
      {Paths("/s", "/same", "/same", "/same"), "reload"},
      {Paths("/s", "/r", "/same", "/same"), "statistics"},
      {Paths("/s", "/r", "/t", "/same"), "purging"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    gs.SetCfg(tc.cfg);
    protocol::Request req;
    req.Path = "/same";
    auto h = gs.getRouteHandler(&req);
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    const std::string got = dynamic_cast<control::Shutdown*>(h->get())     ? "shutdown"
                            : dynamic_cast<control::Reload*>(h->get())     ? "reload"
                            : dynamic_cast<control::Statistics*>(h->get()) ? "statistics"
                            : dynamic_cast<control::Purging*>(h->get())    ? "purging"
                                                                           : "other";
    EXPECT_EQ(got, tc.want);
  }
  control::GetStatisticsHandler = saved;

  auto none = gs.getRouteHandler(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "invalid request, req: <nil>");
}

}  // namespace
