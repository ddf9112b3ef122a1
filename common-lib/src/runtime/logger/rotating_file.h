// A log file writer that moves the file aside once it reaches a size limit, and prunes and
// compresses the moved-aside backups in one background task per writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/io/io.h"

namespace logger {

struct RotatingFileOptions {
  std::string FileName;
  std::int64_t MaxSizeMB = 20;   // the file is rotated before it would pass this size
  std::int64_t MaxBackups = 5;   // backups kept; 0 keeps all
  std::int64_t MaxAgeDays = 30;  // backups older than this are removed; 0 keeps all
  bool Compress = true;          // backups are gzip-compressed
};

// Every write lands whole in the file, under the writer's lock; rotation happens inside a write.
// Writing after Close reopens the file, so a writer that was replaced while a record was on its
// way still stores that record.
class RotatingFile final : public io::WriteCloser {
 public:
  explicit RotatingFile(RotatingFileOptions opts);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  errors::Result<std::size_t> Write(std::span<const char> data) override;
  errors::Error Close() override;

  // Closes the current file, moves it to a backup name and starts a new one.
  errors::Error Rotate();

  const RotatingFileOptions& Options() const { return opts_; }

 private:
  class Cleaner;

  errors::Error OpenExistingOrNewLocked(std::size_t writeLen);
  // keepExisting: a file that appeared since it was found missing (another writer of the same
  // path made it) is appended to instead of being moved aside as a full one would be.
  errors::Error OpenNewLocked(bool keepExisting = false);
  errors::Error RotateLocked();
  void CloseFileLocked();
  void RequestCleanup();

  const RotatingFileOptions opts_;
  const std::int64_t limit_;
  // Shared by every RotatingFile of this process on the same path (a reconfiguration makes a new
  // one while the old one finishes its records): their opens, rotations and writes take turns.
  const std::shared_ptr<std::mutex> mu_;
  std::FILE* file_ = nullptr;
  std::int64_t size_ = 0;
  std::unique_ptr<Cleaner> cleaner_;  // started with the first cleanup request
};

// The backup name of `fileName` for a rotation at `t` (UTC):
// dir/name-2024-03-05T17-04-09.123.ext
std::string BackupName(const std::string& fileName, std::chrono::system_clock::time_point t);

}  // namespace logger
