// The host operations the gateway's components perform on the file system and its volumes, behind
// one interface: one implementation per platform (Env::Default) and, in tests, a wrapper that
// changes the answers of some operations and forwards the others. Every path is UTF-8 text of
// any length: on Windows one beyond MAX_PATH goes to the system in its long form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace platform {

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide implementation for this platform; never destroyed.
  static Env* Default();

  // Removes a file, or a directory with everything in it; a path that does not exist is no error.
  virtual errors::Error RemovePathIfExists(const std::string& path) = 0;
  // Removes `dir` when it is a directory (not a link) with nothing in it; otherwise does nothing.
  virtual errors::Error RemoveDirIfEmpty(const std::string& dir) = 0;
  // Size in MiB (rounded down) of every regular file under `dir`. `dir` itself may be a link (a
  // junction on Windows) and is measured on its target; links below it are neither followed nor
  // counted. A file with several names (hard links) is counted once. The first entry that cannot
  // be examined ends the walk; its error comes back with the size counted so far.
  virtual std::pair<std::int64_t, errors::Error> DirSizeInMB(const std::string& dir) = 0;
  // Bytes free for the current user on the volume holding `path`.
  virtual errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path) = 0;
  // Size of a regular file.
  virtual errors::Result<std::uint64_t> FileSize(const std::string& path) = 0;
  // Whether the name stands for a regular file itself: a link to one (a symbolic link, a Windows
  // reparse point) is not.
  virtual bool IsRegularFile(const std::string& path) = 0;
  // Whether the name itself is a symbolic link or a Windows reparse point (junction, mount point,
  // link), whatever it leads to; a failed look-up is a no.
  virtual bool IsLink(const std::string& path) = 0;
  // Names of the entries of a directory (not their paths), in no particular order.
  virtual errors::Result<std::vector<std::string>> ListDir(const std::string& dir) = 0;
  // Gives the existing file `existing` the further name `target` (a hard link: the bytes are stored
  // once). Fails when `target` exists or the volume cannot link files.
  virtual errors::Error HardLink(const std::string& existing, const std::string& target) = 0;
  // Creates `dir` and every missing folder above it; a directory already there is no error.
  virtual errors::Error CreateDirectories(const std::string& dir) = 0;
  // Whether the name stands for anything (file, directory, link); a failed look-up is a no.
  virtual bool Exists(const std::string& path) = 0;
  // The time of the last change of a file's bytes.
  virtual errors::Result<std::chrono::system_clock::time_point> ModifiedTime(
      const std::string& path) = 0;
  // Copies a regular file's bytes to `to`, replacing a file of that name.
  virtual errors::Error CopyRegularFile(const std::string& from, const std::string& to) = 0;
  // The permission bits of a file (0600, ...); none where files carry no such mode (Windows: the
  // folder's access list governs there) or when it cannot be read.
  virtual std::optional<unsigned> FileMode(const std::string& path) = 0;
  // Sets the permission bits where files carry them; a failure leaves the mode as it was.
  virtual void SetFileMode(const std::string& path, unsigned mode) = 0;
};

// Forwards every operation to another Env; derive from it to change a few.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* Target() const { return target_; }

  errors::Error RemovePathIfExists(const std::string& path) override {
    return target_->RemovePathIfExists(path);
  }
  errors::Error RemoveDirIfEmpty(const std::string& dir) override {
    return target_->RemoveDirIfEmpty(dir);
  }
  std::pair<std::int64_t, errors::Error> DirSizeInMB(const std::string& dir) override {
    return target_->DirSizeInMB(dir);
  }
  errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path) override {
    return target_->FreeDiskSpace(path);
  }
  errors::Result<std::uint64_t> FileSize(const std::string& path) override {
    return target_->FileSize(path);
  }
  bool IsRegularFile(const std::string& path) override { return target_->IsRegularFile(path); }
  bool IsLink(const std::string& path) override { return target_->IsLink(path); }
  errors::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return target_->ListDir(dir);
  }
  errors::Error HardLink(const std::string& existing, const std::string& target) override {
    return target_->HardLink(existing, target);
  }
  errors::Error CreateDirectories(const std::string& dir) override {
    return target_->CreateDirectories(dir);
  }
  bool Exists(const std::string& path) override { return target_->Exists(path); }
  errors::Result<std::chrono::system_clock::time_point> ModifiedTime(
      const std::string& path) override {
    return target_->ModifiedTime(path);
  }
  errors::Error CopyRegularFile(const std::string& from, const std::string& to) override {
    return target_->CopyRegularFile(from, to);
  }
  std::optional<unsigned> FileMode(const std::string& path) override {
    return target_->FileMode(path);
  }
  void SetFileMode(const std::string& path, unsigned mode) override {
    target_->SetFileMode(path, mode);
  }

 private:
  Env* target_;
};

}  // namespace platform
