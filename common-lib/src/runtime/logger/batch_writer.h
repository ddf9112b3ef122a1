// Log records off the logging thread: each record is queued whole, and one writer task per
// destination writes everything queued so far in one call. Records keep their order, are never
// split, and are never dropped: past a bounded amount queued, loggers wait for the writer.
#pragma once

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

  // Close also closes `out` when `ownsOut` (a log file of the logger's own); a writer handed in
  // stays open for its owner.
  BatchWriter(std::shared_ptr<io::WriteCloser> out, bool ownsOut, std::size_t limit = kDefaultLimit);
  ~BatchWriter() override;

  // Queues one whole record. After Close it is written at once, so a late record is not lost.
  errors::Result<std::size_t> Write(std::span<const char> record) override;
  // Returns once every record queued before the call has been written; the first failed write
  // since the previous Flush, if any.
  errors::Error Flush();
  // Writes what is queued, ends the writer task and closes the destination when owned. Idempotent.
  errors::Error Close() override;

 private:
  void Run();

  const std::shared_ptr<io::WriteCloser> out_;
  const bool ownsOut_;
  const std::size_t limit_;

  std::mutex mu_;
  std::condition_variable work_;  // to the writer task: records queued, or closing
  std::condition_variable room_;  // to loggers and Flush: a batch has been written
  std::string queue_;
  std::uint64_t queued_ = 0;   // bytes ever queued
  std::uint64_t written_ = 0;  // bytes ever handed to the destination
  errors::Error failed_;       // first failed write since the last Flush
  bool closing_ = false;
  bool closed_ = false;
  std::mutex lateMu_;  // records after Close go straight out, one at a time
  std::thread task_;
};

}  // namespace logger
