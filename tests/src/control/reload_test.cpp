#include "control/reload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>

#include "control/logging_pipe.h"
#include "support/agentlink_pipes.h"
#include "support/capture_log.h"
#include "support/immutable_folder.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Reads from the agent's end of a logging connection until `want` has arrived (no error) or the
// read fails (end of stream once the gateway closed its end).
errors::Error ReadUntil(namedpipes::Conn& conn, const std::string& want) {
  conn.SetReadDeadline(std::chrono::system_clock::now() + 60s);
  std::string got;
  char buf[4096];
  for (;;) {
    if (got.find(want) != std::string::npos) return {};
    auto n = conn.Read(buf);
    if (!n) return n.error();
    got.append(buf, *n);
  }
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteConfig(
        R"({"pluginPath": {"statistics": "/stats-1"}, "logLevel": "info", "downloadPath": ")" +
        dl_ + R"("})");
    auto loaded = config::LoadConfig(cfgFile_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    before_ = *loaded;

    // Room for the records the test reads later: a Windows pipe made without buffers holds each
    // write until the agent's side reads it.
    auto l = namedpipes::GetPipeServer()->CreatePipe(
        pipe_, namedpipes::PipeConfig{.InputBufferSize = 64 * 1024, .OutputBufferSize = 64 * 1024});
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    listener_ = *l;
    control::SetLoggingPipe(pipe_);

    // The connection start-up made: the logger's writer. (A Windows pipe takes a client only while
    // an Accept waits, so the agent's side accepts first.)
    auto next = AcceptNext();
    auto old = namedpipes::GetPipeClient()->DialPipe(pipe_, 60s);
    ASSERT_TRUE(old.has_value());
    oldClient_ = *old;
    auto accepted = next.get();
    ASSERT_TRUE(accepted.has_value());
    oldAgentEnd_ = *accepted;
    logger::Get()->SetWriter(oldClient_);
    control::SetLoggingPipeConnection(oldClient_);
  }

  void TearDown() override {
    logger::Get()->SetWriter(io::Discard());
    if (auto c = control::SetLoggingPipeConnection(nullptr)) c->Close();
    control::SetLoggingPipe(control::kDefaultLoggingPipe);
    if (listener_) listener_->Close();
  }

  void WriteConfig(const std::string& text) { std::ofstream(cfgFile_, std::ios::trunc) << text; }

  std::future<errors::Result<std::shared_ptr<namedpipes::Conn>>> AcceptNext() {
    return std::async(std::launch::async, [l = listener_] { return l->Accept(); });
  }

  testsupport::ScopedPipeDir pipes_;
  testsupport::TempDir tmp_;
  const std::string cfgFile_ = tmp_.File("gateway_agent_plugin_cfg.json");
  // Forward slashes: the folder goes into JSON text as it is.
  const std::string dl_ = std::filesystem::path(tmp_.File("download")).generic_string();
  const std::string pipe_ = testsupport::UniquePipeName(R"(\\.\pipe\logger-reload)");
  std::shared_ptr<testsupport::CaptureLog> log_ = std::make_shared<testsupport::CaptureLog>();
  std::shared_ptr<service::ReloadQueue> queue_ = std::make_shared<service::ReloadQueue>(1);
  config::ConfigPtr before_;
  std::shared_ptr<namedpipes::Listener> listener_;
  std::shared_ptr<namedpipes::Conn> oldClient_, oldAgentEnd_;
};

TEST_F(ReloadTest, NewConnectionBecomesTheWriterTheOldOneIsClosedAndTheRunCycleIsSignalled) {
  WriteConfig(
      R"({"pluginPath": {"statistics": "/stats-2"}, "logLevel": "info", "downloadPath": ")" + dl_ +
      R"("})");
  auto next = AcceptNext();
  control::Reload h(queue_, log_, config::Get());
  auto resp = h.Handle(protocol::Request{});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(*resp->Body, "RELOADED");
  EXPECT_EQ(resp->Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(config::Get()->PluginPath.Statistics, "/stats-2");
  EXPECT_EQ(queue_->Size(), 1u);

  ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
  auto accepted = next.get();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  auto newAgentEnd = *accepted;
  logger::Get()->Info("GATEWAY-PLUGIN", "record after reload");
  EXPECT_FALSE(ReadUntil(*newAgentEnd, "record after reload"));
  // The old connection ends without the record: the gateway closed it.
  EXPECT_TRUE(ReadUntil(*oldAgentEnd_, "record after reload").Is(errors::EndOfStream()));
  EXPECT_NE(control::LoggingPipeConnection(), oldClient_);

  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "received newConfig reload call");
  EXPECT_EQ(lines[1].message, "send response after reload");
}

// A failed reload is answered with an error reply naming the cause, so the agent core can tell it
// from a gateway that is gone.
void ExpectFailedReloadReply(const errors::Result<protocol::Response>& resp,
                             const std::string& cause) {
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Status, 500);
  EXPECT_EQ(resp->Headers.GetKeyValue("Corvane-Plugin-Error-Code"), "ReloadConfigFailed");
  EXPECT_EQ(resp->Headers.GetKeyValue("Corvane-Plugin-Persist-Data"), "false");
  ASSERT_TRUE(resp->Body.has_value());
  EXPECT_NE(resp->Body->find(cause), std::string::npos) << *resp->Body;
}

TEST_F(ReloadTest, BrokenFileIsAnsweredWithAnErrorAndChangesNothing) {
  WriteConfig(R"({"pluginPath": )");
  auto resp = control::Reload(queue_, log_, config::Get()).Handle(protocol::Request{});
  ExpectFailedReloadReply(resp, "parse error");
  EXPECT_EQ(
      log_->Find("ERROR", "reload of the configuration failed, the previous one stays: ").size(),
      1u);
  EXPECT_EQ(config::Get(), before_);
  EXPECT_EQ(queue_->Size(), 0u);
  EXPECT_EQ(control::LoggingPipeConnection(), oldClient_);
  logger::Get()->Info("GATEWAY-PLUGIN", "still on the old pipe");
  EXPECT_FALSE(ReadUntil(*oldAgentEnd_, "still on the old pipe"));
}

TEST_F(ReloadTest, UnreachableLoggingPipeIsAnsweredWithAnErrorAndThePreviousRecordStays) {
  WriteConfig(R"({"pluginPath": {"statistics": "/stats-3"}, "downloadPath": ")" + dl_ + R"("})");
  control::SetLoggingPipe(R"(\\.\pipe\nobody-listens)");
  auto resp = control::Reload(queue_, log_, config::Get()).Handle(protocol::Request{});
  ExpectFailedReloadReply(
      resp,
      R"(FailedCreatePipes failed to create named pipe: \\.\pipe\nobody-listens with error: open )");
  EXPECT_EQ(config::Get(), before_);  // the gateway goes on with the record it had
  EXPECT_EQ(queue_->Size(), 0u);
  // The connection that is no longer the writer stays with its owner until a reload succeeds.
  EXPECT_EQ(control::LoggingPipeConnection(), oldClient_);
}

// A new record whose download folder the machine cannot make or write is refused as a whole: the
// reply names the folder and the system's reason, and the gateway goes on with the folder it has.
TEST_F(ReloadTest, ADownloadFolderThatCannotBeMadeOrWrittenIsRefusedAndThePreviousRecordStays) {
  std::ofstream(tmp_.File("a-file")) << "a file where a folder would be made";
  const std::string under =
      std::filesystem::path(tmp_.File("a-file")).generic_string() + "/download";
  WriteConfig(R"({"pluginPath": {"statistics": "/stats-4"}, "downloadPath": ")" + under + R"("})");
  auto resp = control::Reload(queue_, log_, config::Get()).Handle(protocol::Request{});
  ExpectFailedReloadReply(resp, "download folder " + under + " cannot be used: ");
  EXPECT_EQ(config::Get(), before_);
  EXPECT_EQ(config::Get()->PluginPath.Statistics, "/stats-1");
  EXPECT_EQ(queue_->Size(), 0u);
  EXPECT_EQ(control::LoggingPipeConnection(), oldClient_);
  EXPECT_EQ(
      log_->Find("ERROR",
                 "reload of the configuration failed, the previous one stays: download folder " +
                     under)
          .size(),
      1u);

#ifdef __linux__
  // A folder that is there but takes no new file (immutable, which holds root back too).
  const std::string sealed = std::filesystem::path(tmp_.File("sealed")).generic_string();
  std::filesystem::create_directories(sealed);
  testsupport::ImmutableFolder guard(sealed);
  if (!guard.Set())
    GTEST_SKIP() << "a folder cannot be made immutable here (needs root and a file system that has "
                    "the flag)";
  WriteConfig(R"({"pluginPath": {"statistics": "/stats-5"}, "downloadPath": ")" + sealed + R"("})");
  resp = control::Reload(queue_, log_, config::Get()).Handle(protocol::Request{});
  guard.Lift();
  ExpectFailedReloadReply(resp, "download folder " + sealed + " cannot be used: open ");
  EXPECT_EQ(config::Get(), before_);
  EXPECT_TRUE(std::filesystem::is_empty(sealed));
#endif
}

}  // namespace
