// Log records off the logging thread: each record is queued whole, and one writer task per
// destination writes everything queued so far in one call. Records keep their order, are never
// split, and are never dropped: past a bounded amount queued, loggers wait for the writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "errors/error.h"
#include "runtime/io/io.h"

namespace logger {

class BatchWriter final : public io::WriteCloser {
 public:
  // Bytes queued before a logger waits: enough for thousands of records, small enough to stay
  // below any log file's size limit in one write.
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
  void Run();

  // What every queued record reads and writes sits together, apart from the rest: threads logging
  // on several cores pass these lines between them, so the fewer the better.
  alignas(64) std::mutex mu_;
  bool closing_ = false;
  bool idle_ = false;          // the writer task waits for records
  std::uint64_t queued_ = 0;   // bytes ever queued
  std::string queue_;
  const std::size_t limit_;

  alignas(64) const std::shared_ptr<io::WriteCloser> out_;
  const bool ownsOut_;
  std::condition_variable work_;  // to the writer task: records queued, or closing
  std::condition_variable room_;  // to loggers and Flush: a batch has been written
  std::uint64_t written_ = 0;  // bytes ever handed to the destination
  errors::Error failed_;       // first failed write since the last Flush
  bool held_;
  int flushing_ = 0;   // Flush calls waiting
  bool closed_ = false;
  std::mutex lateMu_;  // records after Close go straight out, one at a time
  std::thread task_;
};

}  // namespace logger
