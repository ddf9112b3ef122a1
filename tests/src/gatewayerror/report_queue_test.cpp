// Error reports posted to the queue, against a real agent pipe whose agent holds each exchange until
// the test lets it answer: posting never waits, the queue stays bounded, the reports arrive in order
// once the agent answers, and the count of those dropped is logged.
#include "gatewayerror/report_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "namedpipes/namedpipes.h"
#include "plugin/protocol/http/server_http.h"
#include "support/agentlink_pipes.h"
#include "support/capture_log.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;

using testsupport::WaitFor;

// Accepts every report connection and holds it, unread, until Answer; from then on it reads each
// report and replies 200.
class HoldingAgent {
 public:
  explicit HoldingAgent(const std::string& pipe) {
    auto l = namedpipes::GetPipeServer()->CreatePipe(pipe, std::nullopt);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    if (l) listener_ = *l;
    accepting_ = std::thread([this] {
      while (listener_) {
        auto conn = listener_->Accept();
        if (!conn) return;
        std::lock_guard lock(mu_);
        ++accepted_;
        changed_.notify_all();
        serving_.emplace_back([this, c = *conn] { serve(c); });
      }
    });
  }
  ~HoldingAgent() {
    if (listener_) (void)listener_->Close();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    accepting_.join();
    for (auto& t : serving_) t.join();
  }

  void Answer() {
    std::lock_guard lock(mu_);
    answering_ = true;
    changed_.notify_all();
  }
  int Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // The "Corvane-Plugin-Task-Body" of each report answered, in the order they were read.
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  void serve(const std::shared_ptr<namedpipes::Conn>& c) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return answering_ || stopping_; });
      if (stopping_) return (void)c->Close();
    }
    auto server = protocol::http::NewServerHTTP(c, c);
    if (auto req = server->ReceiveRequest()) {
      {
        std::lock_guard lock(mu_);
        reports_.push_back(req->Headers.GetKeyValue("Corvane-Plugin-Task-Body"));
      }
      protocol::Response ok;
      ok.Status = 200;
      ok.Body = "";
      (void)server->SendResponse(ok);
    }
    (void)c->Close();
  }

  std::shared_ptr<namedpipes::Listener> listener_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool answering_ = false, stopping_ = false;
  int accepted_ = 0;
  std::vector<std::string> reports_;
  std::thread accepting_;
  std::vector<std::thread> serving_;
};

class ReportQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<config::Config>();
    cfg->AgentPath.Data = "/agent/v1/plugin/data";
    gatewayerror::SetPluginToAgentPipe(pipe_);
    sender_.emplace(cfg, log_);
    sender_->ReplyTimeout = std::chrono::hours(1);  // only the queue may end an exchange early
  }
  void TearDown() override { gatewayerror::SetPluginToAgentPipe(gatewayerror::kDefaultPluginToAgentPipe); }

  // Posts each text from another thread; true once every call returned.
  bool PostAll(gatewayerror::ReportQueue& q, const std::vector<std::string>& texts) {
    auto posting = std::async(std::launch::async, [&] {
      for (const auto& t : texts) q.Post(*sender_, t, "txn-" + t);
    });
    return posting.wait_for(60s) == std::future_status::ready;
  }

  testsupport::ScopedPipeDir dir_;
  const std::string pipe_ = testsupport::UniquePipeName(R"(\\.\pipe\ReportQueueToCore)");
  std::shared_ptr<testsupport::CaptureLog> log_ = std::make_shared<testsupport::CaptureLog>();
  std::optional<gatewayerror::GatewayError> sender_;
};

TEST_F(ReportQueueTest, PostingNeverWaitsForTheAgentAndReportsArriveInOrderOnceItAnswers) {
  HoldingAgent agent(pipe_);
  gatewayerror::ReportQueue queue(log_, 3);
  ASSERT_TRUE(PostAll(queue, {"r0"}));
  ASSERT_TRUE(WaitFor([&] { return agent.Accepted() == 1; }));  // r0 is held by the agent
  // Three wait behind it; the two beyond the bound are dropped.
  ASSERT_TRUE(PostAll(queue, {"r1", "r2", "r3", "r4", "r5"}));
  EXPECT_EQ(queue.Dropped(), 2u);

  agent.Answer();
  ASSERT_TRUE(WaitFor([&] { return agent.Reports().size() == 4; }));
  const auto reports = agent.Reports();
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(reports[i].find("\"errorTrace\":\"r" + std::to_string(i) + "\""), std::string::npos) << reports[i];
  }
  ASSERT_TRUE(WaitFor([&] { return !log_->Find("ERROR", "2 error reports dropped while the agent took none").empty(); }))
      << log_->Text();
  queue.Stop();
  EXPECT_EQ(agent.Reports().size(), 4u);
  EXPECT_TRUE(log_->Find("ERROR", "failed to send error to AC").empty()) << log_->Text();
}

TEST_F(ReportQueueTest, StopEndsTheExchangeTheAgentHoldsAndDropsWhatWaits) {
  HoldingAgent agent(pipe_);
  gatewayerror::ReportQueue queue(log_);
  ASSERT_TRUE(PostAll(queue, {"r0", "r1"}));
  ASSERT_TRUE(WaitFor([&] { return agent.Accepted() == 1; }));
  auto stopping = std::async(std::launch::async, [&] { queue.Stop(100ms); });
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready) << "Stop waited for the agent";
  EXPECT_EQ(queue.Dropped(), 1u);
  EXPECT_EQ(log_->Find("ERROR", "failed to send error to AC").size(), 1u) << log_->Text();
  EXPECT_EQ(log_->Find("ERROR", "1 error reports dropped while the agent took none").size(), 1u) << log_->Text();
  // Posted after Stop: dropped, never sent (the queue's task has ended: no exchange is begun).
  ASSERT_TRUE(PostAll(queue, {"late"}));
  EXPECT_EQ(queue.Dropped(), 2u);
  EXPECT_EQ(agent.Accepted(), 1);
}

}  // namespace
