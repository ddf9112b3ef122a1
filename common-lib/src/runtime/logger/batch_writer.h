// Log records off the logging thread: each record is queued whole, and one writer task per
// destination writes everything queued so far in one call. Records are never split and never
// dropped: past a bounded amount queued, loggers wait for the writer. A thread's records keep
// their order, and so do records of different threads of which one was logged after the other
// had been queued.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "runtime/io/io.h"
#include "runtime/util/thread_slots.h"

namespace logger {

class BatchWriter final : public io::WriteCloser {
 public:
  // Bytes a logging thread may have queued before it waits: enough for thousands of records, small
  // enough to stay below any log file's size limit in one write.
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
  BatchWriter(std::shared_ptr<io::WriteCloser> out, bool ownsOut, std::size_t limit = kDefaultLimit,
              bool held = false);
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

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::rep at;  // when it was logged: the order of the output
    std::size_t size;
  };
  // Records are queued in one of several slots, each on lines of its own, and a thread always uses
  // the same slot: logging threads on different cores neither meet on a lock nor pass the queue's
  // lines back and forth. The writer task puts the slots' records back in the order they were
  // logged.
  struct Slot {
    std::mutex mu;
    bool closed = false;  // taken by the last round: later records go straight out
    std::string bytes;
    std::vector<Entry> entries;
  };

  void Run();
  // Takes every slot's records (all of them when closing) and writes those logged before `cut`, in
  // the order they were logged; the others wait for the next round. Called by the writer task alone.
  void WriteRound(Clock::rep cut, bool closing);
  // Wakes the writer task: it sleeps, or a slot has filled past half (`urgent`).
  void Kick(bool urgent);

  static constexpr std::size_t kSlots = util::ThreadSlots<Slot>::kCount;
  util::ThreadSlots<Slot> slots_;
  const std::size_t limit_;

  alignas(64) std::atomic<bool> idle_{false};  // the writer task waits for records; read by every record
  std::mutex mu_;                               // the writer task's state below
  std::condition_variable work_;                // to the writer task
  std::condition_variable room_;                // to loggers and Flush: a round is done
  bool kicked_ = false, urgent_ = false;
  bool closing_ = false, closed_ = false;
  bool held_;
  int flushing_ = 0;             // Flush calls waiting
  Clock::rep flushAt_ = 0;       // the latest Flush call's time: the next round cuts after it
  Clock::rep doneBefore_ = 0;    // every record logged before this time has been written
  std::uint64_t rounds_ = 0;     // rounds done: a logger that waits for room waits for the next
  errors::Error failed_;         // first failed write since the last Flush

  // The writer task's own.
  const std::shared_ptr<io::WriteCloser> out_;
  const bool ownsOut_;
  std::string batch_, carry_;           // this round's output, and the records left for the next
  std::vector<Entry> carried_;
  std::array<std::string, kSlots> takenBytes_;  // the slots' buffers, swapped in turn
  std::array<std::vector<Entry>, kSlots> takenEntries_;
  std::mutex lateMu_;  // records after Close go straight out, one at a time
  std::thread task_;
};

}  // namespace logger
