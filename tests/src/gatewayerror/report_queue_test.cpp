// Error reports posted to the queue, against a real agent pipe whose agent holds each exchange
// until the test lets it answer: posting never waits, the queue stays bounded, the reports arrive
// in order once the agent answers, and the count of those dropped is logged.
#include "gatewayerror/report_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "support/agent_stand_in.h"
#include "support/agentlink_pipes.h"
#include "support/capture_log.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;

using testsupport::WaitFor;

// Accepts every report connection and holds it, unread, until AnswerReports; from then on it reads
// each report and replies 200.
testsupport::AgentStandIn::Options HoldingAgent(const std::string& pipe) {
  testsupport::AgentStandIn::Options o;
  o.errorPipe = pipe;
  o.holdReports = true;
  return o;
}

class ReportQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<config::Config>();
    cfg->AgentPath.Data = "/agent/v1/plugin/data";
    gatewayerror::SetPluginToAgentPipe(pipe_);
    sender_.emplace(cfg, log_);
    sender_->ReplyTimeout = std::chrono::hours(1);  // only the queue may end an exchange early
  }
  void TearDown() override {
    gatewayerror::SetPluginToAgentPipe(gatewayerror::kDefaultPluginToAgentPipe);
  }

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
  testsupport::AgentStandIn agent(HoldingAgent(pipe_));
  ASSERT_TRUE(agent.Listening()) << agent.ListenError();
  gatewayerror::ReportQueue queue(log_, 3);
  ASSERT_TRUE(PostAll(queue, {"r0"}));
  ASSERT_TRUE(WaitFor([&] { return agent.ReportConnections() == 1; }));  // r0 is held by the agent
  // Three wait behind it; the two beyond the bound are dropped.
  ASSERT_TRUE(PostAll(queue, {"r1", "r2", "r3", "r4", "r5"}));
  EXPECT_EQ(queue.Dropped(), 2u);

  agent.AnswerReports();
  ASSERT_TRUE(WaitFor([&] { return agent.Reports().size() == 4; }));
  const auto reports = agent.Reports();
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(reports[i].find("\"errorTrace\":\"r" + std::to_string(i) + "\""), std::string::npos)
        << reports[i];
  }
  ASSERT_TRUE(WaitFor([&] {
    return !log_->Find("ERROR", "2 error reports dropped while the agent took none").empty();
  })) << log_->Text();
  queue.Stop();
  EXPECT_EQ(agent.Reports().size(), 4u);
  EXPECT_TRUE(log_->Find("ERROR", "failed to send error to AC").empty()) << log_->Text();
}

TEST_F(ReportQueueTest, StopEndsTheExchangeTheAgentHoldsAndDropsWhatWaits) {
  testsupport::AgentStandIn agent(HoldingAgent(pipe_));
  ASSERT_TRUE(agent.Listening()) << agent.ListenError();
  gatewayerror::ReportQueue queue(log_);
  ASSERT_TRUE(PostAll(queue, {"r0", "r1"}));
  ASSERT_TRUE(WaitFor([&] { return agent.ReportConnections() == 1; }));
  auto stopping = std::async(std::launch::async, [&] { queue.Stop(100ms); });
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready) << "Stop waited for the agent";
  EXPECT_EQ(queue.Dropped(), 1u);
  EXPECT_EQ(log_->Find("ERROR", "failed to send error to AC").size(), 1u) << log_->Text();
  EXPECT_EQ(log_->Find("ERROR", "1 error reports dropped while the agent took none").size(), 1u)
      << log_->Text();
  // Posted after Stop: dropped, never sent (the queue's task has ended: no exchange is begun).
  ASSERT_TRUE(PostAll(queue, {"late"}));
  EXPECT_EQ(queue.Dropped(), 2u);
  EXPECT_EQ(agent.ReportConnections(), 1);
}

}  // namespace
