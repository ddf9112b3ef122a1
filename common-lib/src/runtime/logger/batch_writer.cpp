#include "runtime/logger/batch_writer.h"

#include <string>
#include <utility>

namespace logger {

BatchWriter::BatchWriter(std::shared_ptr<io::WriteCloser> out, bool ownsOut, std::size_t limit, bool held)
    : out_(std::move(out)), ownsOut_(ownsOut), limit_(limit == 0 ? 1 : limit), held_(held) {
  task_ = std::thread([this] { Run(); });
}

BatchWriter::~BatchWriter() { (void)Close(); }

errors::Result<std::size_t> BatchWriter::Write(std::span<const char> record) {
  std::unique_lock lock(mu_);
  // A full queue makes the logger wait; a record larger than the bound waits for an empty one.
  room_.wait(lock, [&] { return closing_ || queue_.empty() || queue_.size() + record.size() <= limit_; });
  if (closing_) {
    // After Close: written directly, once everything queued before it is out.
    room_.wait(lock, [&] { return closed_; });
    lock.unlock();
    std::lock_guard late(lateMu_);
    return out_->Write(record);
  }
  const bool wasEmpty = queue_.empty();
  queue_.append(record.data(), record.size());
  queued_ += record.size();
  if (wasEmpty) work_.notify_one();
  return record.size();
}

errors::Error BatchWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  const auto done = [&] { return written_ >= target || closed_; };
  if (limit == std::chrono::milliseconds::max()) {
    room_.wait(lock, done);
  } else if (!room_.wait_for(lock, limit, done)) {
    return errors::Error::New("log records still queued after " + std::to_string(limit.count()) + " ms");
  }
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
    work_.wait(lock, [&] { return closing_ || (!held_ && !queue_.empty()); });
    if (queue_.empty()) break;  // closing with nothing left
    // Swapped, not copied: the loggers fill the emptied buffer of the previous round meanwhile.
    batch.swap(queue_);
    lock.unlock();
    const auto done = out_->Write(std::span<const char>(batch.data(), batch.size()));
    lock.lock();
    if (!done && !failed_) failed_ = done.error();
    written_ += batch.size();
    batch.clear();
    room_.notify_all();
  }
  closed_ = true;
  room_.notify_all();
}

}  // namespace logger
