// Ways the process ends: after a shutdown request, when the agent pipe cannot be created, and the
// persist step that runs first. Each runs in a child process (death test); the child runs the test
// body again from its start, so state it shares with the test comes through the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "service/exit.h"
#include "service/gateway_parts.h"
#include "service/gateway_server.h"
#include "namedpipes/pipe_transport.h"
#include "gatewayerror/gatewayerror.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "plugin/protocol/http/message.h"
#include "plugin/protocol/http/server_http.h"
#include "server/clientstats.h"
#include "src/control/fixture.h"
#include "support/agentlink_pipes.h"
#include "src/service/written_at_stop.h"
#ifdef _WIN32
#include "support/wine_windows.h"
#endif
#include "uuid/uuid.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory made by the test and found again by its death-test child.
class SharedDir {
 public:
  explicit SharedDir(const char* var) : var_(var) {
    if (const char* d = std::getenv(var)) {
      path_ = d;
      return;
    }
    path_ = (fs::temp_directory_path() / ("gw-exit-" + uuid::NewRandomUUID().value())).string();
    fs::create_directories(path_);
    (void)platform::SetEnv(var, path_);
    owner_ = true;
  }
  ~SharedDir() {
    if (!owner_) return;
    (void)platform::UnsetEnv(var_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  const char* var_;
  std::string path_;
  bool owner_ = false;
};

// Points the pipe names of this process (and of its death-test children) at `dir`; empty removes
// the setting. Windows pipe names are machine-wide: nothing to point there.
void UsePipeDir(const std::string& dir) {
#ifndef _WIN32
  if (dir.empty()) {
    (void)platform::UnsetEnv(namedpipes::kPipeDirEnv);
  } else {
    (void)platform::SetEnv(namedpipes::kPipeDirEnv, dir);
  }
#endif
}

class ExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::shared_ptr<config::Config> ConfigIn(const SharedDir& dir) {
  auto cfg = std::make_shared<config::Config>();
  cfg->DownloadPath = dir / "download";
  cfg->DBSyncTimeInSeconds = std::chrono::hours(1);  // no periodic sync during the test
  cfg->OldDownloadsToKeepInDaysInt = 40;
  cfg->MaxAllowedSizeInMBInt = 20000;
  cfg->PluginPath = {"/shutdown", "/reloadConfig", "/statistics", "/purging"};
  cfg->AgentPath.Data = "/agent/data";
  return cfg;
}

// The process's local database is "../db/gateway_db.db": run from <dir>/work.
void UseProcessDatabaseIn(const SharedDir& dir) {
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "db");
  fs::create_directories(dir / "download");
  fs::current_path(dir / "work");
}

// Inside a death-test child: a failed step ends it with the reason on stderr.
void Must(const errors::Error& err, const char* step) {
  if (!err) return;
  std::fprintf(stderr, "%s failed: %s\n", step, err.Text().c_str());
  std::abort();
}

gateway::PackageDetails Package(const std::string& name) {
  gateway::PackageDetails p;
  p.Checksum = "sum-" + name;
  p.HashAlgorithm = "SHA256";
  p.FileLocation = "/download/SHA256/sum-" + name + "/" + name;
  p.Status = "Downloaded";
  p.DownloadPath = "/download";
  return p;
}

TEST_F(ExitTest, PersistAndExitWritesQueuedStatisticsAndTheCatalogueThenExitsWithTheCode) {
  SharedDir dir("GW_EXIT_TEST_PERSIST");
  EXPECT_EXIT(
      {
        UseProcessDatabaseIn(dir);
        config::sConfig().ReplaceConfig(ConfigIn(dir));
        // Left to the exit, as the process does: the exit destroys nothing.
        auto* parts =
            new service::GatewayParts(std::make_shared<testsupport::CaptureLog>(), config::Get());
        Must(parts->database()->Init(), "database init");
        auto catalogue = parts->catalogue();
        Must(catalogue->Init(), "catalogue init");
        Must(catalogue->ReadFromLocalDB(), "catalogue load");
        parts->MarkCatalogueLoaded();
        Must(catalogue->AddPackageRecord(Package("fetched-late.bin"), gateway::Transaction{}),
             "add package");
        server::AddBytesServed(*parts->stats(), "ep-late", 123);
        service::PersistAndExit(parts, 7);
      },
      ::testing::ExitedWithCode(7), "");

  servicetest::ExpectWrittenAtStop(dir / "db/gateway_db.db", ConfigIn(dir), "sum-fetched-late.bin",
                                   "ep-late", 123);
}

TEST_F(ExitTest, CatalogueThatWasNeverLoadedDoesNotReplaceTheStoredPackages) {
  SharedDir dir("GW_EXIT_TEST_UNLOADED");
  if (!::testing::internal::InDeathTestChild()) {
    fs::create_directories(dir / "db");
    localdb::SqliteDatabase db(std::make_shared<testsupport::CaptureLog>(), ConfigIn(dir),
                               dir / "db/gateway_db.db");
    ASSERT_FALSE(db.Init());
    ASSERT_FALSE(db.AddAllPackageRecords({Package("stored.bin")}, gateway::Transaction{}));
  }
  EXPECT_EXIT(
      {
        UseProcessDatabaseIn(dir);
        config::sConfig().ReplaceConfig(ConfigIn(dir));
        // The storage never came up: the catalogue is built but empty.
        auto* parts =
            new service::GatewayParts(std::make_shared<testsupport::CaptureLog>(), config::Get());
        Must(parts->catalogue()->Init(), "catalogue init");
        service::PersistAndExit(parts, 0);
      },
      ::testing::ExitedWithCode(0), "");

  localdb::SqliteDatabase db(std::make_shared<testsupport::CaptureLog>(), ConfigIn(dir),
                             dir / "db/gateway_db.db");
  auto pkgs = db.GetAllPackageRecords(gateway::Transaction{});
  ASSERT_TRUE(pkgs.has_value());
  ASSERT_EQ(pkgs->size(), 1u);
  EXPECT_EQ((*pkgs)[0].Checksum, "sum-stored.bin");
}

// Runs the request loop as start-up does, with a stand-in for the run cycle; returns only if the
// loop ends, which these tests treat as a failure.
[[noreturn]] void RunLoop(const std::shared_ptr<config::Config>& cfg, const std::string& pipe) {
  auto [ctx, cancel] = contextutil::Context::WithCancel(contextutil::Context::Background());
  service::GatewayServer gs;
  gs.SetCfg(cfg);
  gs.Logger = std::make_shared<testsupport::CaptureLog>();
  gs.CancelFunc = cancel;
  gs.GlobalWait = std::make_shared<util::WaitGroup>();
  gs.LocalWait = std::make_shared<util::WaitGroup>();
  gs.AgentToPluginPipe = pipe;
  gs.ReloadChan = std::make_shared<service::ReloadQueue>(1);
  gs.HttpServerFactory = std::make_shared<protocol::http::ServerHTTPFactory>();
  gs.RunCycle = [](const contextutil::Context& c) { c.SleepFor(24h); };
  gs.Process(ctx);
  std::exit(3);
}

TEST_F(ExitTest, ShutdownRequestIsAnsweredThenTheProcessEndsWithZero) {
  SharedDir dir("GW_EXIT_TEST_SHUTDOWN");
  UsePipeDir(dir / "pipes");
  const std::string pipe = R"(\\.\pipe\CoreToGateway-shutdown)";
  // The agent core's side, in this process: waits for the child's pipe, asks it to shut down.
  std::future<std::string> reply;
  if (!::testing::internal::InDeathTestChild()) {
    reply = std::async(std::launch::async, [pipe] {
      const auto until = std::chrono::steady_clock::now() + 60s;
      for (;;) {
        auto conn = namedpipes::GetPipeClient()->DialPipe(pipe, 60s);
        if (!conn) {
          if (std::chrono::steady_clock::now() > until) return std::string("no pipe");
          std::this_thread::sleep_for(20ms);  // the child has not created it yet
          continue;
        }
        io::WriteString(**conn, "POST /shutdown HTTP/1.1\r\nHost:\r\nContent-Length: 0\r\n\r\n");
        (*conn)->SetReadDeadline(std::chrono::system_clock::now() + 60s);
        std::string out;
        char buf[4096];
        for (auto n = (*conn)->Read(buf); n; n = (*conn)->Read(buf)) out.append(buf, *n);
        return out;
      }
    });
  }
  EXPECT_EXIT(
      {
        UseProcessDatabaseIn(dir);
        auto cfg = ConfigIn(dir);
        config::sConfig().ReplaceConfig(cfg);
        RunLoop(cfg, pipe);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reply.get(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: "
            "\r\n\r\nSTOP NOW");
  UsePipeDir("");
}

TEST_F(ExitTest, AgentPipeThatCannotBeCreatedIsReportedThenTheProcessEndsWithZero) {
#ifdef _WIN32
  if (testsupport::UnderWine())
    GTEST_SKIP()
        << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE: a second listener on a name is made";
#endif
  SharedDir dir("GW_EXIT_TEST_NOPIPE");
  UsePipeDir(dir / "pipes");
  const std::string pipe = R"(\\.\pipe\CoreToGateway-taken)";
  std::shared_ptr<namedpipes::Listener> taken;
  if (!::testing::internal::InDeathTestChild()) {
    auto l = namedpipes::GetPipeServer()->CreatePipe(pipe, std::nullopt);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    taken = *l;
  }
  EXPECT_EXIT(
      {
        auto cfg = ConfigIn(dir);
        config::sConfig().ReplaceConfig(cfg);
        gatewayerror::SetPluginToAgentPipe(R"(\\.\pipe\GatewayToCore-taken)");
        // The agent core's report receiver: prints what it got, then answers.
        auto agent = namedpipes::GetPipeServer()->CreatePipe(gatewayerror::PluginToAgentPipe(),
                                                             std::nullopt);
        if (!agent) std::abort();
        std::thread([l = *agent] {
          auto conn = l->Accept();
          if (!conn) return;
          std::string carry;
          auto req = protocol::http::ReadRequest(**conn, carry);
          if (req)
            std::fprintf(stderr, "report received at %s: %s\n", req->Path.c_str(),
                         req->Body.c_str());
          io::WriteString(**conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
          (*conn)->Close();
        }).detach();
        RunLoop(cfg, pipe);
      },
      ::testing::ExitedWithCode(0),
      R"(report received at /agent/data: .*open .*CoreToGateway-taken)");
  UsePipeDir("");
}

}  // namespace
