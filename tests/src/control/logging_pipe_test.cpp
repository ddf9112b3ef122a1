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
#include "support/agentlink_log_reader.h"
#include "support/agentlink_pipes.h"
#include "uuid/uuid.h"

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool WaitFor(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// What the agent read: the numbers of the test's records in the order they came, and the count
// and place of each note of dropped records.
struct Read {
  std::vector<int> records;
  struct Note {
    std::uint64_t dropped;
    std::size_t after;  // records read before it
    std::string line;
  };
  std::vector<Note> notes;
  std::size_t laterAt = std::string::npos;  // records read before the record "later"
};

Read Parse(const std::string& text) {
  Read r;
  static const std::regex record(R"(record (\d+) x+$)");
  static const std::regex note(R"((\d+) records dropped while the logging pipe was full$)");
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    std::smatch m;
    if (std::regex_search(line, m, record)) {
      r.records.push_back(std::stoi(m[1]));
    } else if (std::regex_search(line, m, note)) {
      r.notes.push_back({std::stoull(m[1]), r.records.size(), line});
    } else if (line.ends_with(" later")) {
      r.laterAt = r.records.size();
    }
  }
  return r;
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

  logger::BatchWriter* Writer() { return dynamic_cast<logger::BatchWriter*>(log_->GetWriter().get()); }

  testsupport::ScopedPipeDir dir_;
  const std::string pipe_ = testsupport::UniquePipeName(R"(\\.\pipe\logger)");
  testsupport::LogPipeReader agent_{pipe_};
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
  ASSERT_TRUE(WaitFor([&] { return agent_.Text(0).find(" later\n") != std::string::npos; })) << agent_.Text(0).size();
  const Read read = Parse(agent_.Text(0));
  // The records before the stall and those queued while it lasted, in order and none missing; one
  // note with the count of all the others; the later record after it.
  ASSERT_FALSE(read.records.empty());
  for (std::size_t i = 0; i < read.records.size(); ++i) ASSERT_EQ(read.records[i], static_cast<int>(i));
  ASSERT_EQ(read.notes.size(), 1u);
  EXPECT_EQ(read.notes[0].after, read.records.size());
  EXPECT_EQ(read.notes[0].dropped, static_cast<std::uint64_t>(kRecords) - read.records.size());
  EXPECT_NE(read.notes[0].line.find(" WARN   "), std::string::npos) << read.notes[0].line;
  EXPECT_NE(read.notes[0].line.find("GATEWAY-PLUGIN"), std::string::npos) << read.notes[0].line;
  EXPECT_EQ(read.laterAt, read.records.size());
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
  auto attached = std::async(std::launch::async, [&] { control::AttachLoggingPipe(*log_, second); });
  ASSERT_EQ(attached.wait_for(60s), std::future_status::ready);
  (void)first->Close();  // as a reload closes the replaced connection
  agent_.Resume();
  log_->Info("txn", "later");
  ASSERT_TRUE(WaitFor([&] { return agent_.Text(1).find(" later\n") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return agent_.Ended(0); }));

  const Read old = Parse(agent_.Text(0));
  const Read next = Parse(agent_.Text(1));
  EXPECT_TRUE(old.notes.empty());
  for (std::size_t i = 0; i < old.records.size(); ++i) ASSERT_EQ(old.records[i], static_cast<int>(i));
  ASSERT_EQ(next.notes.size(), 1u);
  EXPECT_EQ(next.notes[0].after, 0u);
  EXPECT_TRUE(next.records.empty());
  EXPECT_EQ(next.laterAt, 0u);
  // Every record is either read whole from the old connection or counted; one torn by the ended
  // write may be both.
  EXPECT_GE(next.notes[0].dropped + old.records.size(), static_cast<std::uint64_t>(kRecords));
  EXPECT_LE(next.notes[0].dropped, static_cast<std::uint64_t>(kRecords));
}


}  // namespace
