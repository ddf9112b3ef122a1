// Log records off the logging thread: each record is queued whole, and one writer task per
// destination writes everything queued so far in one call. Records are never split. Past a bounded
// amount queued, loggers wait for the writer, or, for a destination that may stop taking records
// for as long as its reader likes (a pipe), the record is dropped and counted, and one note of how
// many were dropped is written once the destination takes records again. A thread's records keep
// their order, and so do records of different threads of which one was logged after the other
// had been queued.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "runtime/io/io.h"
#include "runtime/util/sharded_queue.h"

namespace logger {

// How a writer that drops records past its bound goes about it.
struct DropPolicy {
  // The record written after the records that were queued when the destination stalled, for `n`
  // records dropped since.
  std::function<std::string(std::uint64_t n)> note;
  // Ends a write the destination holds up, so that Close can end the writer task (for a pipe:
  // closing it). Called by Close once `closeGrace` has passed with records still queued.
  std::function<void()> release;
  std::chrono::milliseconds closeGrace{5000};
};

class BatchWriter final : public io::WriteCloser {
 public:
  // Bytes a logging thread may have queued before it waits (or drops): enough for thousands of
  // records, small enough to stay below any log file's size limit in one write.
  static constexpr std::size_t kDefaultLimit = 256 * 1024;
  // How long the writer task lets records gather after the first one before it writes them: each
  // round wakes the writer task and the reader at the other end, so a busy gateway is better served
  // by a few rounds a millisecond apart than by one every millisecond. Flush, Close and a
  // half-full queue cut it short.
  static constexpr std::chrono::milliseconds kGather{4};

  // Close also closes `out` when `ownsOut` (a log file of the logger's own); a writer handed in
  // stays open for its owner. A writer made `held` queues records but writes nothing until
  // Release: the writer it replaces first writes what it still holds, so that no thread's records
  // change order across the switch.
  // With `drops`, a record that finds its slot full is dropped and counted instead of waiting, and
  // a record after Close is dropped too (it would be written in the logging thread).
  BatchWriter(std::shared_ptr<io::WriteCloser> out, bool ownsOut, std::size_t limit = kDefaultLimit,
              bool held = false, std::optional<DropPolicy> drops = std::nullopt);
  ~BatchWriter() override;

  // Queues one whole record. After Close it is written at once, so a late record is not lost.
  errors::Result<std::size_t> Write(std::span<const char> record) override;
  // Returns once every record queued before the call has been written, or `limit` has passed
  // (the destination may be stuck); the first failed write since the previous Flush, if any.
  errors::Error Flush(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  // Writes what is queued, ends the writer task and closes the destination when owned. Idempotent.
  errors::Error Close() override;
  // Lets a held writer start writing.
  void Release();

  // A writer that drops: the records dropped and not yet told of by a note that was written. After
  // Close, what a successor should tell of; TakeDropped takes them out.
  std::uint64_t Dropped() const { return dropped_.load(); }
  std::uint64_t TakeDropped() { return dropped_.exchange(0); }
  // Counts `n` records dropped elsewhere (by the writer this one replaces) into the next note.
  void AddDropped(std::uint64_t n) {
    noteDrops(1, n);  // before anything this writer queued
  }
  bool Drops() const { return drops_.has_value(); }
  // The bytes of records queued and not yet written (the round being written included); for a
  // writer that drops, at most Bound().
  std::size_t Held() const { return held_.load(); }
  // kSlots times the limit for what is queued, and once more for the round being written.
  std::size_t Bound() const { return 2 * kSlots * limit_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::rep at;  // when it was logged: the order of the output
    std::size_t size;
  };
  // What one slot of the queue holds: its records' bytes end to end. Records are queued in one of
  // several slots and a thread always uses the same one, so logging threads on different cores
  // neither meet on a lock nor pass the queue's lines back and forth; the writer task puts the
  // slots' records back in the order they were logged.
  struct Queued {
    std::string bytes;
    std::vector<Entry> entries;
    // A writer that drops: a record was dropped since the slot was last taken, so later ones are
    // dropped too, and each thread's records before the note are the ones logged before its drops.
    bool full = false;
    bool empty() const { return entries.empty(); }
  };
  using Queue = util::ShardedQueue<Queued>;

  // One round of the writer task: takes every slot's records (all of them when closing) and writes
  // those logged before the round's cut, in the order they were logged; the others wait for the
  // next round. True when some wait.
  bool WriteRound(Queue::Round& round);
  // Counts `n` records dropped at `at`; the note stands where the first of an episode was dropped.
  void noteDrops(Clock::rep at, std::uint64_t n) {
    Clock::rep none = 0;
    firstDrop_.compare_exchange_strong(none, at);
    dropped_.fetch_add(n);
  }

  static constexpr std::size_t kSlots = Queue::kSlots;
  const std::size_t limit_;
  const std::optional<DropPolicy> drops_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<Clock::rep> firstDrop_{
      0};  // when the first record not yet noted was dropped; 0: none
  std::atomic<std::size_t> held_{0};

  std::mutex failedMu_;
  errors::Error failed_;  // first failed write since the last Flush

  // The writer task's own.
  const std::shared_ptr<io::WriteCloser> out_;
  const bool ownsOut_;
  std::string batch_, carry_;  // this round's output, and the records left for the next
  std::vector<Entry> carried_;
  std::array<std::string, kSlots> takenBytes_;  // the slots' buffers, swapped in turn
  std::array<std::vector<Entry>, kSlots> takenEntries_;

  Queue queue_;  // last: its writer task ends before the members above go
};

}  // namespace logger
