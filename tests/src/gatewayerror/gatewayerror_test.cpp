#include "gatewayerror/gatewayerror.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/err/message.h"
#include "namedpipes/namedpipes.h"
#include "plugin/protocol/http/message.h"
#include "support/agentlink_pipes.h"

using namespace std::chrono_literals;

namespace {

// Keeps a copy of every byte read through it.
class RecordingReader final : public io::Reader {
 public:
  explicit RecordingReader(io::Reader& in) : in_(in) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    auto n = in_.Read(buf);
    // Copies just the *n bytes that were delivered, since the rest of buf may hold old data, and
    // copies nothing when the read fails.
    if (n) bytes.append(buf.data(), *n);
    return n;
  }
  std::string bytes;

 private:
  io::Reader& in_;
};

// The agent core's side of the plugin-to-agent pipe: serves `count` reports, answering each with
// `reply` (written as it is, then the connection is closed).
class FakeAgent {
 public:
  FakeAgent(const std::string& pipe, std::string reply, int count = 1) : reply_(std::move(reply)) {
    auto l = namedpipes::GetPipeServer()->CreatePipe(pipe, std::nullopt);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    listener_ = *l;
    served_ = std::async(std::launch::async, [this, count] {
      std::vector<std::string> raw;
      for (int i = 0; i < count; ++i) {
        auto conn = listener_->Accept();
        if (!conn) break;
        RecordingReader rec(**conn);
        std::string carry;
        auto req = protocol::http::ReadRequest(rec, carry);
        raw.push_back(rec.bytes);
        if (req && !reply_.empty())
          (*conn)->Write(std::span<const char>(reply_.data(), reply_.size()));
        (*conn)->Close();
      }
      return raw;
    });
  }
  ~FakeAgent() { listener_->Close(); }

  // The raw bytes of each request received.
  std::vector<std::string> Requests() {
    // Call this at most once per agent: get() empties the future, and a second wait on it is not
    // valid.
    EXPECT_EQ(served_.wait_for(60s), std::future_status::ready);
    return served_.get();
  }
  // The requests received so far, once the listener is closed: for a test whose client may leave
  // before it is accepted, which the listener passes over to wait for the next client.
  std::vector<std::string> StopAndRequests() {
    listener_->Close();
    return Requests();
  }

 private:
  std::string reply_;
  std::shared_ptr<namedpipes::Listener> listener_;
  // Must stay the last member. Members are destroyed in reverse order, so the task has ended
  // before the listener_ and reply_ it uses go away.
  std::future<std::vector<std::string>> served_;
};

class SendErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<config::Config>();
    cfg->AgentPath.Data = "/agent/v1/plugin/data";
    cfg_ = cfg;
    gatewayerror::SetPluginToAgentPipe(pipe_);
  }
  void TearDown() override {
    gatewayerror::SetPluginToAgentPipe(gatewayerror::kDefaultPluginToAgentPipe);
  }

  gatewayerror::GatewayError Reporter() const {
    return gatewayerror::GatewayError(cfg_, logger::Get());
  }

  testsupport::ScopedPipeDir dir_;
  const std::string pipe_ = testsupport::UniquePipeName(gatewayerror::kDefaultPluginToAgentPipe);
  config::ConfigPtr cfg_;
};

TEST_F(SendErrorTest, WritesTheReportByteForByteAndReturnsTheReply) {
  FakeAgent agent(pipe_, "HTTP/1.1 200 OK\r\nX-Request-Id: reply-1\r\n\r\naccepted");
  const std::string text = "error while creating pipe <CoreToGateway> & more";
  auto resp = Reporter().SendError(text, "GATEWAY-PLUGIN");
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->TransactionID, "reply-1");
  EXPECT_EQ(*resp->Body, "accepted");  // no length: read until the agent closed

  const auto requests = agent.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0];
  const auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string body = raw.substr(split + 4);
  const auto record = nlohmann::ordered_json::parse(body);
  const std::string ts = record.at("timestampUTC");
  auto sent = util::ParseRFC3339(ts);
  ASSERT_TRUE(sent.has_value());
  EXPECT_LT(std::chrono::abs(*sent - util::Now()), std::chrono::hours(1));

  const std::string compact =
      "{\"timestampUTC\":\"" + ts +
      "\",\"dcTimestampUTC\":\"0001-01-01T00:00:00Z\",\"source\":\"../plugin/gateway/"
      "larkspan-gateway-plugin\","
      "\"type\":\"Gateway-Plugin-Failure\",\"subType\":\"Plugin-Failed\",\"errorCode\":\"Plugin-"
      "Failed\","
      "\"errorTrace\":\"error while creating pipe \\u003cCoreToGateway\\u003e \\u0026 more\","
      "\"transactionID\":\"GATEWAY-PLUGIN\"}";
  const std::string indented =
      "{\n"
      "   \"timestampUTC\": \"" +
      ts +
      "\",\n"
      "   \"dcTimestampUTC\": \"0001-01-01T00:00:00Z\",\n"
      "   \"source\": \"../plugin/gateway/larkspan-gateway-plugin\",\n"
      "   \"type\": \"Gateway-Plugin-Failure\",\n"
      "   \"subType\": \"Plugin-Failed\",\n"
      "   \"errorCode\": \"Plugin-Failed\",\n"
      "   \"errorTrace\": \"error while creating pipe \\u003cCoreToGateway\\u003e \\u0026 more\",\n"
      "   \"transactionID\": \"GATEWAY-PLUGIN\"\n"
      "}\n";
  EXPECT_EQ(raw,
            "POST /agent/v1/plugin/data HTTP/1.1\r\n"
            "Host: \r\n"
            "User-Agent: longRunningPlugin\r\n"
            "Content-Length: " +
                std::to_string(indented.size()) +
                "\r\n"
                "Content-Type: text/json\r\n"
                "Corvane-Platform-Message: true\r\n"
                "Corvane-Plugin-Broker-Path: \r\n"
                "Corvane-Plugin-Path: ../plugin/gateway/larkspan-gateway-plugin\r\n"
                "Corvane-Plugin-Task-Body: " +
                compact +
                "\r\n"
                "X-Request-Id: GATEWAY-PLUGIN\r\n"
                "\r\n" +
                indented);

  auto decoded = agent::err::MessageFromJSON(body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->ErrorTrace, text);
  EXPECT_TRUE(util::IsZero(decoded->DCTimestampUTC));
}

// An error's text can quote what an endpoint or an upstream sent: its control bytes go out escaped
// in the JSON of the body and of the header, and the report's head keeps its lines.
TEST_F(SendErrorTest, ControlBytesInTheTextAreEscapedInBodyAndHeader) {
  FakeAgent agent(pipe_, "HTTP/1.1 200 OK\r\n\r\n");
  const std::string text = "url http://up/a\r\nX-Forged: 1\r\n\r\n{\"x\":1}\n\t\x01 end";
  ASSERT_TRUE(Reporter().SendError(text, "GATEWAY-PLUGIN").has_value());
  const auto requests = agent.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0];
  const auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string head = raw.substr(0, split + 2), body = raw.substr(split + 4);
  EXPECT_EQ(head.find("\r\nX-Forged"), std::string::npos) << head;
  EXPECT_NE(head.find(R"(\r\nX-Forged: 1\r\n\r\n{\"x\":1}\n\t\u0001 end)"), std::string::npos)
      << head;
  for (std::size_t from = 0; from < head.size();) {
    const std::size_t end = head.find("\r\n", from);
    const std::string line = head.substr(from, end - from);
    from = end + 2;
    for (unsigned char c : line) EXPECT_GE(c, 0x20u) << line;
  }
  auto decoded = agent::err::MessageFromJSON(body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->ErrorTrace, text);
}

TEST_F(SendErrorTest, BrokerPathAndPipeNameComeFromTheirSettings) {
  // Changes a copy of the fixture's configuration and then swaps the pointer, so the agent path
  // set in SetUp is kept.
  auto cfg = std::make_shared<config::Config>(*cfg_);
  cfg->BrokerPath.BrokerErrorsPath = "/broker/errors";
  cfg_ = cfg;
  const std::string other = R"(\\.\pipe\AgentErrors)";
  gatewayerror::SetPluginToAgentPipe(other);
  FakeAgent agent(other, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nnope");
  auto resp = Reporter().SendError("x", "txn-9");
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Status, 500);  // any status is a reply, not an error
  EXPECT_EQ(*resp->Body, "nope");
  const auto raw = agent.Requests().at(0);
  EXPECT_NE(raw.find("\r\nCorvane-Plugin-Broker-Path: /broker/errors\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\r\nX-Request-Id: txn-9\r\n"), std::string::npos);
}

TEST_F(SendErrorTest, NoAgentListeningFailsWithThePipeCode) {
  auto reporter = Reporter();
  reporter.DialTimeout = 300ms;  // waited for the pipe to appear, then gave up
  auto resp = reporter.SendError("x", "GATEWAY-PLUGIN");
  ASSERT_FALSE(resp.has_value());
  // Pins the text up to the system's own reason, which is left open apart from the colon that must
  // end the whole message.
  const std::string want = "NamedPipCreationFailed failed to create pipe " + pipe_ +
                           " for transactionID: GATEWAY-PLUGIN with error: open " + pipe_ + ": ";
  EXPECT_TRUE(resp.error().Text().starts_with(want)) << resp.error().Text();
  EXPECT_TRUE(resp.error().Text().ends_with(":"));
  ASSERT_NE(resp.error().As<gatewayerror::CodedError>(), nullptr);
  EXPECT_EQ(resp.error().As<gatewayerror::CodedError>()->Code(), "NamedPipCreationFailed");
}

TEST_F(SendErrorTest, EmptyOrMissingAgentPathWritesNothing) {
  for (bool noConfig : {false, true}) {
    SCOPED_TRACE(noConfig ? "no configuration" : "empty agentPath.data");
    auto cfg = std::make_shared<config::Config>();
    // A pipe name per round: Wine may still hand a client to the previous round's closing listener.
    const std::string pipe = pipe_ + (noConfig ? "-none" : "-empty");
    gatewayerror::SetPluginToAgentPipe(pipe);
    FakeAgent agent(pipe, "HTTP/1.1 200 OK\r\n\r\n");
    auto resp = gatewayerror::GatewayError(noConfig ? nullptr : cfg, logger::Get())
                    .SendError("x", "GATEWAY-PLUGIN");
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Text().starts_with(
        "ErrorNoResponse failed to receive any response from agent-core with error: "))
        << resp.error().Text();
    // Nothing was sent: the agent saw the connection close empty, or (Windows) not at all, when the
    // client left before the agent's accept had connected (the accept then waits for the next one).
    const auto raw = agent.StopAndRequests();
    ASSERT_LE(raw.size(), 1u);
    if (!raw.empty()) {
      EXPECT_EQ(raw[0], "");
    }
  }
}

// An agent core launched together with the gateway may create its pipe a moment later.
TEST_F(SendErrorTest, APipeThatAppearsLaterIsWaitedFor) {
  // Starts the late agent's delay right before the send. The 300ms pause then makes it likely that
  // the first dial finds no pipe.
  std::promise<void> dialling;
  auto late = std::async(std::launch::async, [&] {
    dialling.get_future().wait();
    std::this_thread::sleep_for(300ms);
    // Held by pointer because the agent's task keeps its address, so the object must not move when
    // it is handed to the test thread.
    return std::make_unique<FakeAgent>(pipe_, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  dialling.set_value();
  auto resp = Reporter().SendError("late", "GATEWAY-PLUGIN");
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  auto agent = late.get();
  EXPECT_NE(agent->Requests().at(0).find("late"), std::string::npos);
}

// An agent that takes the report and never answers does not hold the caller for ever.
TEST_F(SendErrorTest, AnAgentThatNeverAnswersTimesOut) {
  auto l = namedpipes::GetPipeServer()->CreatePipe(pipe_, std::nullopt);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  auto listener = *l;
  // A bare listener instead of FakeAgent, which would close the connection after reading. The
  // accepted connection stays open inside the future, so only ReplyTimeout can end the wait.
  auto held = std::async(std::launch::async, [&] { return listener->Accept(); });
  auto reporter = Reporter();
  reporter.ReplyTimeout = 300ms;
  auto resp = reporter.SendError("x", "GATEWAY-PLUGIN");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(namedpipes::IsTimeout(resp.error())) << resp.error().Text();
  auto conn = held.get();
  if (conn) (*conn)->Close();
  listener->Close();
}

TEST_F(SendErrorTest, AgentClosingWithoutAReplyGivesTheReadError) {
  FakeAgent agent(pipe_, "");
  auto resp = Reporter().SendError("x", "GATEWAY-PLUGIN");
  ASSERT_FALSE(resp.has_value());
  // The agent did take the request, as the next check shows, so the error is the plain end of
  // stream and not a pipe failure.
  EXPECT_EQ(resp.error(), errors::UnexpectedEndOfStream());
  EXPECT_FALSE(agent.Requests().at(0).empty());
}

TEST_F(SendErrorTest, ReportsFromSeveralThreadsEachGetTheirOwnConnection) {
  constexpr int kReports = 4;
  FakeAgent agent(pipe_, "HTTP/1.1 200 OK\r\n\r\n", kReports);
  std::vector<std::future<errors::Result<protocol::Response>>> sent;
  // One const reporter is shared by all the threads, so SendError must not keep the state of a
  // call in the object.
  const auto reporter = Reporter();
  for (int i = 0; i < kReports; ++i) {
    sent.push_back(std::async(std::launch::async, [&reporter, i] {
      return reporter.SendError("failure " + std::to_string(i), "GATEWAY-PLUGIN");
    }));
  }
  for (auto& f : sent) {
    auto r = f.get();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
  // The agent records one entry per accepted connection, so four entries mean that no two reports
  // shared one.
  EXPECT_EQ(agent.Requests().size(), static_cast<std::size_t>(kReports));
}

TEST(NewErrorReporter, TakesTheCurrentRecordAndTheProcessLogger) {
  auto cfg = std::make_shared<config::Config>();
  cfg->AgentPath.Data = "/d";
  config::sConfig().ReplaceConfig(cfg);
  auto reporter = gatewayerror::NewErrorReporter();
  // Compares pointers: the reporter holds the very record that was put in place, not an equal
  // copy.
  EXPECT_EQ(reporter->Cfg, cfg);
  EXPECT_EQ(reporter->Logger, logger::Get());
}

}  // namespace
