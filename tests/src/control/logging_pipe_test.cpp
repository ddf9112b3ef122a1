// The logger's writer on the agent's logging pipe, against a real pipe whose reader stops reading:
// logging never waits for it, what is held stays bounded, and the agent is told how many records
// it missed, where it missed them.
#include "control/logging_pipe.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "runtime/logger/batch_writer.h"
#include "support/agent_stand_in.h"
#include "support/agentlink_pipes.h"
#include "support/wait_for.h"
#include "uuid/uuid.h"

namespace {

using namespace std::chrono_literals;

using testsupport::WaitFor;

// What the agent read of one connection, walked in order: each of the test's records must be the
// one after the last record or note, and each note of dropped records must account for the records
// missing where it stands. The test logs from one thread, so its records are in order.
struct Walk {
  int next = 0;  // records accounted for: read, or counted by a note
  int read = 0;  // records read
  std::vector<std::uint64_t> notes;
  bool noteFirst = false;  // the first line of the connection is a note
  bool laterLast = false;  // the record "later" came, after every other record and note
  std::string fault;       // the first line out of place
};

Walk WalkRecords(const std::string& text) {
  Walk w;
  static const std::regex record(R"(record (\d+) x+$)");
  static const std::regex note(
      R"( GATEWAY-PLUGIN .* WARN   (\d+) records dropped while the logging pipe was full$)");
  std::size_t start = 0;
  bool first = true;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    std::smatch m;
    if (w.laterLast && w.fault.empty()) w.fault = "after \"later\": " + line;
    if (std::regex_search(line, m, record)) {
      if (std::stoi(m[1]) != w.next && w.fault.empty())
        w.fault = "expected record " + std::to_string(w.next) + ": " + line;
      w.next = std::stoi(m[1]) + 1;
      ++w.read;
    } else if (std::regex_search(line, m, note)) {
      w.notes.push_back(std::stoull(m[1]));
      w.next += static_cast<int>(w.notes.back());
      w.noteFirst = w.noteFirst || first;
    } else if (line.ends_with(" later")) {
      w.laterLast = true;
    } else if (w.fault.empty()) {
      w.fault = "unknown line: " + line;
    }
    first = false;
  }
  return w;
}

class LoggingPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Listening());
    logger::Config cfg;
    cfg.Name = "logging-pipe-test-" + uuid::NewRandomUUID().value();
    cfg.Destination = logger::DISCARD;
    cfg.LogFormat = "Text";
    cfg.LogLevel = logger::INFO;
    auto log = logger::Create(cfg);
    ASSERT_TRUE(log.has_value()) << log.error().Text();
    log_ = *log;
  }

  std::shared_ptr<namedpipes::Conn> Dial() {
    auto conn = namedpipes::GetPipeClient()->DialPipe(pipe_, 60s);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? *conn : nullptr;
  }

  // Logs records 0 .. n-1 in another thread; true once every call returned.
  bool LogRecords(int n) {
    auto logging = std::async(std::launch::async, [&] {
      const std::string padding(120, 'x');
      for (int i = 0; i < n; ++i) log_->Info("txn", "record %d %s", i, padding);
    });
    return logging.wait_for(60s) == std::future_status::ready;
  }

  logger::BatchWriter* Writer() {
    return dynamic_cast<logger::BatchWriter*>(log_->GetWriter().get());
  }

  testsupport::ScopedPipeDir dir_;
  const std::string pipe_ = testsupport::UniquePipeName(R"(\\.\pipe\logger)");
  testsupport::AgentStandIn agent_{pipe_};
  std::shared_ptr<logger::Log> log_;
};

// Many times what the queue and the pipe hold: most records are dropped while the agent is not
// reading.
constexpr int kRecords = 40000;

TEST_F(LoggingPipe, AnAgentThatStopsReadingHoldsUpNoLoggerAndIsToldHowManyRecordsItMissed) {
  agent_.Pause();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  control::AttachLoggingPipe(*log_, conn);
  ASSERT_TRUE(LogRecords(kRecords)) << "a logging call waited for the pipe";
  logger::BatchWriter* writer = Writer();
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->Drops());
  EXPECT_GT(writer->Dropped(), 0u);
  EXPECT_GT(writer->Held(), 0u);
  EXPECT_LE(writer->Held(), writer->Bound());

  agent_.Resume();
  log_->Info("txn", "later");
  ASSERT_TRUE(WaitFor([&] { return agent_.Text(0).find(" later\n") != std::string::npos; }))
      << agent_.Text(0).size();
  // Every record is read or counted by the note that stands where it is missing, and the later
  // record follows them all.
  const Walk walk = WalkRecords(agent_.Text(0));
  EXPECT_EQ(walk.fault, "");
  EXPECT_EQ(walk.next, kRecords);
  EXPECT_GT(walk.read, 0);
  EXPECT_FALSE(walk.notes.empty());
  EXPECT_TRUE(walk.laterLast);
  EXPECT_EQ(writer->Dropped(), 0u);
}

// A reload hands the logger a new connection while the agent reads nothing from the old one: the
// switch ends the stuck write instead of waiting for the agent, and the new connection first tells
// of the records the old one did not deliver.
TEST_F(LoggingPipe, ANewPipeReplacesAStalledOneAndTellsWhatTheOldOneDidNotDeliver) {
  agent_.Pause();
  auto first = Dial();
  ASSERT_TRUE(first);
  control::AttachLoggingPipe(*log_, first);
  ASSERT_TRUE(LogRecords(kRecords)) << "a logging call waited for the pipe";

  auto second = Dial();
  ASSERT_TRUE(second);
  auto attached =
      std::async(std::launch::async, [&] { control::AttachLoggingPipe(*log_, second); });
  ASSERT_EQ(attached.wait_for(60s), std::future_status::ready);
  (void)first->Close();  // as a reload closes the replaced connection
  agent_.Resume();
  log_->Info("txn", "later");
  ASSERT_TRUE(WaitFor([&] { return agent_.Text(1).find(" later\n") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return agent_.Ended(0); }));

  const Walk old = WalkRecords(agent_.Text(0));
  const Walk next = WalkRecords(agent_.Text(1));
  EXPECT_EQ(old.fault, "");
  EXPECT_FALSE(old.laterLast);
  EXPECT_EQ(next.fault, "");
  EXPECT_TRUE(next.noteFirst);
  ASSERT_EQ(next.notes.size(), 1u);
  EXPECT_EQ(next.read, 0);
  EXPECT_TRUE(next.laterLast);
  // Every record is read from the old connection or counted; one that the ended write had sent
  // whole may be both.
  EXPECT_GE(old.next + static_cast<int>(next.notes[0]), kRecords);
  EXPECT_LE(static_cast<int>(next.notes[0]), kRecords);
}

}  // namespace
