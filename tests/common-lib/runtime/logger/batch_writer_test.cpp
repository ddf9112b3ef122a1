#include "runtime/logger/batch_writer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Keeps each write call; optionally holds every call until the gate opens.
class GatedWriter final : public io::WriteCloser {
 public:
  explicit GatedWriter(bool open = true) : open_(open) {}
  errors::Result<std::size_t> Write(std::span<const char> d) override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || failing_; });
    if (failing_) return errors::Fail("i/o timeout");
    writes_.emplace_back(d.data(), d.size());
    changed_.notify_all();
    return d.size();
  }
  errors::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Ends the write held at the gate, and every later one, with an error.
  void Fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
    changed_.notify_all();
  }
  // Waits until a write call has started (and is held at the gate).
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string All() const {
    std::string s;
    for (const auto& w : Writes()) s += w;
    return s;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool open_;
  bool failing_ = false;
  int entered_ = 0;
  bool closed_ = false;
  std::vector<std::string> writes_;
};

errors::Result<std::size_t> Put(logger::BatchWriter& w, const std::string& s) {
  return w.Write(std::span<const char>(s.data(), s.size()));
}

// Records of many threads: every one arrives whole, each thread's in its order, none lost.
TEST(BatchWriter, RecordsFromManyThreadsArriveWholeAndInTheirOrder) {
  auto out = std::make_shared<GatedWriter>();
  {
    logger::BatchWriter w(out, true, 512);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < 2000; ++i) {
          ASSERT_TRUE(Put(w, "thread " + std::to_string(t) + " record " + std::to_string(i) + " " +
                                 std::string(static_cast<std::size_t>(i % 50), 'x') + "\n"));
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(w.Flush());
  }
  EXPECT_TRUE(out->Closed());
  std::map<int, int> next;
  std::istringstream in(out->All());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char word1[16], word2[16];
    ASSERT_EQ(std::sscanf(line.c_str(), "%15s %d %15s %d", word1, &t, word2, &i), 4) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    EXPECT_EQ(line.size(),
              std::string("thread 0 record  ").size() + std::to_string(i).size() + i % 50)
        << line;
    ++next[t];
    ++lines;
  }
  EXPECT_EQ(lines, 8000);
}

// While the destination is stuck, a thread's records gather up to the bound and are then written
// in one call; past the bound the thread waits instead of dropping anything.
TEST(BatchWriter, QueuedRecordsGoOutTogetherAndAFullQueueMakesTheLoggerWait) {
  auto out = std::make_shared<GatedWriter>(false);
  logger::BatchWriter w(out, false, 30);
  ASSERT_TRUE(Put(w, "first\n"));
  out->WaitEntered(1);  // the writer task holds "first" at the gate
  std::atomic<int> queued{0};
  auto logging = std::async(std::launch::async, [&] {
    for (const char* r :
         {"second\n", "third\n", "fourth\n", "fifth record\n"}) {  // 20 bytes, then 13 more
      if (!Put(w, r)) return false;
      ++queued;
    }
    return true;
  });
  // Over the bound: the fifth record must not be taken while nothing can be written.
  EXPECT_EQ(logging.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(queued.load(), 3);
  // A bounded flush gives up on a stuck destination instead of holding its caller.
  EXPECT_TRUE(w.Flush(50ms));
  out->Open();
  ASSERT_EQ(logging.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(logging.get());
  EXPECT_FALSE(w.Flush());
  const auto writes = out->Writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], "first\n");
  EXPECT_EQ(writes[1], "second\nthird\nfourth\n");
  EXPECT_EQ(out->All(), "first\nsecond\nthird\nfourth\nfifth record\n");
}

// Records of different threads where each is logged after the one before it was queued (a token
// handed round four threads) come out in that order, whichever queue each thread uses and however
// the writer task's rounds fall between them.
TEST(BatchWriter, ARecordLoggedAfterAnotherThreadsRecordFollowsIt) {
  auto out = std::make_shared<GatedWriter>();
  constexpr int kThreads = 4, kRecords = 10000;
  {
    logger::BatchWriter w(out, true, 256);  // a small bound: many rounds, loggers waiting for room
    std::mutex mu;
    std::condition_variable next;
    int turn = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = t; k < kRecords; k += kThreads) {
          {
            std::unique_lock lock(mu);
            next.wait(lock, [&] { return turn == k; });
          }
          ASSERT_TRUE(Put(w, std::to_string(k) + "\n"));
          {
            std::lock_guard lock(mu);
            turn = k + 1;
          }
          next.notify_all();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(out->All());
  std::string line;
  int want = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line, std::to_string(want)) << "record " << want;
    ++want;
  }
  EXPECT_EQ(want, kRecords);
}

// Close writes what is queued and closes an owned destination only; a record after Close is
// written directly, after the queued ones.
TEST(BatchWriter, CloseWritesTheQueueAndLateRecordsStillArrive) {
  for (const bool owns : {true, false}) {
    SCOPED_TRACE(owns ? "owned" : "handed in");
    auto out = std::make_shared<GatedWriter>();
    logger::BatchWriter w(out, owns);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(Put(w, std::to_string(i) + "\n"));
    EXPECT_FALSE(w.Close());
    EXPECT_FALSE(w.Close());
    EXPECT_EQ(out->Closed(), owns);
    ASSERT_TRUE(Put(w, "late\n"));
    std::string want;
    for (int i = 0; i < 100; ++i) want += std::to_string(i) + "\n";
    EXPECT_EQ(out->All(), want + "late\n");
    EXPECT_FALSE(w.Flush());
  }
}

// A writer that replaces another starts held: it queues, writes nothing until released, and
// still writes its queue when closed while held.
TEST(BatchWriter, AHeldWriterWritesOnlyOnceReleased) {
  auto out = std::make_shared<GatedWriter>();
  logger::BatchWriter w(out, false, logger::BatchWriter::kDefaultLimit, true);
  ASSERT_TRUE(Put(w, "a\n"));
  EXPECT_TRUE(w.Flush(50ms));
  EXPECT_TRUE(out->Writes().empty());
  w.Release();
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(out->All(), "a\n");

  auto out2 = std::make_shared<GatedWriter>();
  logger::BatchWriter held(out2, false, logger::BatchWriter::kDefaultLimit, true);
  ASSERT_TRUE(Put(held, "b\n"));
  EXPECT_FALSE(held.Close());
  EXPECT_EQ(out2->All(), "b\n");
}

// A failed write is reported by the next Flush, once.
TEST(BatchWriter, AFailedWriteIsReportedByFlush) {
  class Failing final : public io::WriteCloser {
   public:
    errors::Result<std::size_t> Write(std::span<const char>) override {
      return errors::Fail("disk full");
    }
    errors::Error Close() override { return {}; }
  };
  logger::BatchWriter w(std::make_shared<Failing>(), true);
  ASSERT_TRUE(Put(w, "lost\n"));
  const errors::Error err = w.Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "disk full");
  EXPECT_FALSE(w.Flush());
}

// A writer that drops, for the tests below: its note names the count.
logger::DropPolicy CountingDrops(std::function<void()> release = {}) {
  logger::DropPolicy p;
  p.note = [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; };
  p.release = std::move(release);
  p.closeGrace = 100ms;
  return p;
}

// Logs `records` in another thread; true once every call has returned (a logger that waited for
// the stuck destination would not return at all).
bool LoggedWithoutWaiting(logger::BatchWriter& w, const std::vector<std::string>& records) {
  auto logging = std::async(std::launch::async, [&] {
    for (const auto& r : records) {
      if (!Put(w, r)) return false;
    }
    return true;
  });
  return logging.wait_for(60s) == std::future_status::ready && logging.get();
}

// While the destination is stuck, records past the bound are dropped instead of holding up the
// logger, and so is every later record of that thread until the queue is taken; once the
// destination takes records again, the note of how many were dropped follows the records queued
// before them, and later records follow the note.
TEST(BatchWriter, AWriterThatDropsNeverWaitsAndNotesTheCountWhereTheRecordsWereLost) {
  auto out = std::make_shared<GatedWriter>(false);
  logger::BatchWriter w(out, false, 30, false, CountingDrops());
  ASSERT_TRUE(Put(w, "first\n"));
  out->WaitEntered(1);  // the writer task holds "first" at the gate
  // 20 bytes fit the bound of 30; the 13 of the fifth do not, and the sixth, which would fit, comes
  // after a dropped record of its thread.
  ASSERT_TRUE(
      LoggedWithoutWaiting(w, {"second\n", "third\n", "fourth\n", "fifth record\n", "sixth\n"}));
  EXPECT_EQ(w.Dropped(), 2u);
  EXPECT_EQ(w.Held(), std::string("first\nsecond\nthird\nfourth\n").size());
  EXPECT_LE(w.Held(), w.Bound());
  out->Open();
  EXPECT_FALSE(w.Flush());
  ASSERT_TRUE(Put(w, "seventh\n"));
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(out->All(), "first\nsecond\nthird\nfourth\ndropped 2\nseventh\n");
  EXPECT_EQ(w.Dropped(), 0u);
  EXPECT_EQ(w.Held(), 0u);
}

// Closing a writer whose destination takes nothing waits for the grace only, then ends the stuck
// write through the policy; every record that was not written, a late one too, is counted for the
// writer that follows.
TEST(BatchWriter, CloseOnAStuckDestinationEndsItsWriteAndCountsWhatWasNotWritten) {
  auto out = std::make_shared<GatedWriter>(false);
  std::atomic<int> released{0};
  logger::BatchWriter w(out, false, logger::BatchWriter::kDefaultLimit, false, CountingDrops([&] {
                          ++released;
                          out->Fail();
                        }));
  ASSERT_TRUE(Put(w, "first\n"));
  out->WaitEntered(1);
  ASSERT_TRUE(Put(w, "second\n"));
  ASSERT_TRUE(Put(w, "third\n"));
  auto closing = std::async(std::launch::async, [&] { return w.Close(); });
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(closing.get());  // the failed write
  EXPECT_EQ(released.load(), 1);
  EXPECT_TRUE(out->Writes().empty());
  EXPECT_EQ(w.Dropped(), 3u);
  ASSERT_TRUE(LoggedWithoutWaiting(w, {"late\n"}));
  EXPECT_EQ(w.TakeDropped(), 4u);
  EXPECT_EQ(w.Dropped(), 0u);
}

}  // namespace
