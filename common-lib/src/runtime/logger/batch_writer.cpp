#include "runtime/logger/batch_writer.h"

#include <string>
#include <utility>

#include "runtime/util/sync.h"

namespace logger {

BatchWriter::BatchWriter(std::shared_ptr<io::WriteCloser> out, bool ownsOut, std::size_t limit, bool held)
    : limit_(limit == 0 ? 1 : limit), out_(std::move(out)), ownsOut_(ownsOut), held_(held) {
  task_ = std::thread([this] { Run(); });
}

BatchWriter::~BatchWriter() { (void)Close(); }

errors::Result<std::size_t> BatchWriter::Write(std::span<const char> record) {
  auto lock = util::LockBriefly(mu_);
  // A full queue makes the logger wait; a record larger than the bound waits for an empty one.
  room_.wait(lock, [&] { return closing_ || queue_.empty() || queue_.size() + record.size() <= limit_; });
  if (closing_) {
    // After Close: written directly, once everything queued before it is out.
    room_.wait(lock, [&] { return closed_; });
    lock.unlock();
    std::lock_guard late(lateMu_);
    return out_->Write(record);
  }
  const std::size_t before = queue_.size();
  queue_.append(record.data(), record.size());
  queued_ += record.size();
  // Wake the writer task only when it sleeps with nothing to do, or when the queue has just grown
  // past half while it gathers: most records cost a copy, no system call.
  if (idle_ || (before < limit_ / 2 && queue_.size() >= limit_ / 2)) {
    idle_ = false;
    work_.notify_one();
  }
  return record.size();
}

errors::Error BatchWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  const auto done = [&] { return written_ >= target || closed_; };
  ++flushing_;  // the writer task stops gathering
  work_.notify_one();
  bool passed = true;
  if (limit == std::chrono::milliseconds::max()) {
    room_.wait(lock, done);
  } else {
    passed = room_.wait_for(lock, limit, done);
  }
  --flushing_;
  if (!passed) return errors::Error::New("log records still queued after " + std::to_string(limit.count()) + " ms");
  return std::exchange(failed_, errors::Error());
}

void BatchWriter::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  work_.notify_one();
}

errors::Error BatchWriter::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return {};
    closing_ = true;
  }
  work_.notify_one();
  room_.notify_all();
  if (task_.joinable()) task_.join();
  errors::Error err;
  {
    std::lock_guard lock(mu_);
    err = std::exchange(failed_, errors::Error());
  }
  if (ownsOut_) {
    std::lock_guard late(lateMu_);
    if (auto closeErr = out_->Close(); closeErr && !err) err = closeErr;
  }
  return err;
}

void BatchWriter::Run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    idle_ = true;
    work_.wait(lock, [&] { return closing_ || (!held_ && !queue_.empty()); });
    idle_ = false;
    if (queue_.empty()) break;  // closing with nothing left
    // A moment for a burst to gather: one wake-up and one write call for many records. Flush,
    // Close and a half-full queue cut it short.
    work_.wait_for(lock, kGather, [&] { return closing_ || flushing_ > 0 || queue_.size() >= limit_ / 2; });
    // Swapped, not copied: the loggers fill the emptied buffer of the previous round meanwhile.
    batch.swap(queue_);
    lock.unlock();
    const auto done = out_->Write(std::span<const char>(batch.data(), batch.size()));
    // Not put to sleep behind a logger's moment with the lock, so no logger pays for waking it.
    lock = util::LockBriefly(*lock.release());
    if (!done && !failed_) failed_ = done.error();
    written_ += batch.size();
    batch.clear();
    room_.notify_all();
  }
  closed_ = true;
  room_.notify_all();
}

}  // namespace logger
