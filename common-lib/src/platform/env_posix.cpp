// The POSIX host operations: std::filesystem on native (UTF-8) paths.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/platform.h"
#include "textfmt/textfmt.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Removes, measures, lists, links and copies files behind the Env interface. The class has no
// fields, so its calls share nothing but the file system. System failures arrive as error codes:
// methods returning errors::Error or errors::Result can report them, while the yes/no questions
// answer false and FileMode answers nullopt. Those questions examine a link itself, so a dangling
// link exists; FileSize, ModifiedTime and FileMode look through it to the target.
class PosixEnv final : public Env {
 public:
  errors::Error RemovePathIfExists(const std::string& path) override {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (!ec && st.type() == fs::file_type::not_found) return {};
    // The library may set ec for a missing path as well as return not_found; both forms count as
    // already removed.
    if (ec && ec == std::errc::no_such_file_or_directory) return {};
    // It exists, or the look-up failed for another reason: try to remove it either way. A link is
    // removed itself, never what it points to.
    std::error_code rm;
    fs::remove_all(path, rm);
    if (rm)
      return OSFailure(
          textfmt::Sprintf("failed to delete file saved at location: %s with error: ", path), rm);
    return {};
  }

  errors::Error RemoveDirIfEmpty(const std::string& dir) override {
    std::error_code ec;
    // A link to a directory has the type symlink here, so it is left alone. A missing path or a
    // failed look-up also ends in success; only a failed removal is reported.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return {};
    if (!fs::is_empty(dir, ec) || ec) return {};
    // Not recursive: if a file appears after the emptiness check, the removal fails and the file
    // survives.
    fs::remove(dir, ec);
    if (ec)
      return OSFailure(
          textfmt::Sprintf("failed to delete file saved at location %v with error : ", dir), ec);
    return {};
  }

  std::pair<std::int64_t, errors::Error> DirSizeInMB(const std::string& dir) override {
    std::uint64_t total = 0;
    // Captures total by reference, so an error return still carries the sum so far. The division
    // comes once, after summing, and rounds down: two files of 700,000 bytes give 1, not 0.
    auto result = [&](errors::Error err) {
      return std::pair<std::int64_t, errors::Error>{
          static_cast<std::int64_t>(total / (1024 * 1024)), std::move(err)};
    };
    std::error_code ec;
    auto rootStatus = fs::symlink_status(dir, ec);
    if (ec) return result(PathError("lstat", dir, ec));
    if (rootStatus.type() == fs::file_type::symlink) {
      rootStatus = fs::status(dir, ec);
      if (ec) return result(PathError("stat", dir, ec));
    }
    if (rootStatus.type() == fs::file_type::not_found) {
      return result(
          PathError("lstat", dir, std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    if (rootStatus.type() == fs::file_type::regular) {
      auto size = fs::file_size(dir, ec);
      if (ec) return result(PathError("lstat", dir, ec));
      total += size;
      return result({});
    }
    if (rootStatus.type() != fs::file_type::directory) return result({});
    // Directory links are not followed, and a link entry is never resolved: its target may lie
    // outside the tree or not exist at all. Entries may go while the tree is walked (a purge pass
    // or a failed download removing its files meanwhile): what is gone takes no room and is
    // skipped, not reported.
    const auto gone = [](const std::error_code& e) {
      return e == std::errc::no_such_file_or_directory;
    };
    // Files with several names (a package stored once under two names) are counted by their first.
    std::set<std::pair<dev_t, ino_t>> linked;
    // Directories wait on this explicit stack, so a deep tree costs heap memory rather than call
    // depth.
    std::vector<fs::path> pending{fs::path(dir)};
    while (!pending.empty()) {
      const fs::path d = std::move(pending.back());
      pending.pop_back();
      const bool root = d == fs::path(dir);
      fs::directory_iterator it(d, ec);
      if (ec) {
        if (!root && gone(ec)) continue;
        return result(PathError("open", d.string(), ec));
      }
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        const auto st = entry.symlink_status(ec);
        if (!ec && st.type() == fs::file_type::directory) {
          pending.push_back(entry.path());
          continue;
        }
        if (!ec && st.type() != fs::file_type::regular) continue;
        struct stat info {};
        // A symlink_status failure is still in ec at this point and skips the lstat, so the one
        // check below handles both failures.
        if (!ec && ::lstat(entry.path().c_str(), &info) != 0)
          ec = std::error_code(errno, std::generic_category());
        if (ec) {
          if (gone(ec)) continue;
          return result(PathError("lstat", entry.path().string(), ec));
        }
        // The device belongs in the key because inode numbers repeat across file systems. A 300 MB
        // file with two names in the tree adds 300 MB at the first; at the second, emplace inserts
        // nothing and the entry is skipped.
        if (info.st_nlink > 1 && !linked.emplace(info.st_dev, info.st_ino).second) continue;
        total += static_cast<std::uint64_t>(info.st_size);
      }
      // A failed increment makes the iterator equal to the end, so the loop can finish with ec
      // set. When a subdirectory vanished, what it had already added stays in total.
      if (ec && !(gone(ec) && !root)) return result(PathError("walk", d.string(), ec));
      ec.clear();
    }
    return result({});
  }

  errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path) override {
    return platform::FreeDiskSpace(path);
  }

  errors::Result<std::uint64_t> FileSize(const std::string& path) override {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return errors::Fail(OSError(ec));
    return static_cast<std::uint64_t>(size);
  }

  bool IsRegularFile(const std::string& path) override {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
  }

  bool IsLink(const std::string& path) override {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
  }

  errors::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // A failure part way through discards the names collected so far, so a partial list is not
    // returned.
    if (ec) return errors::Fail(PathError("open", dir, ec));
    return names;
  }

  errors::Error HardLink(const std::string& existing, const std::string& target) override {
    std::error_code ec;
    fs::create_hard_link(existing, target, ec);
    if (ec) return PathError("link", existing + " " + target, ec);
    return {};
  }

  errors::Error CreateDirectories(const std::string& dir) override {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return PathError("mkdir", dir, ec);
    return {};
  }

  bool Exists(const std::string& path) override {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  }

  errors::Result<std::chrono::system_clock::time_point> ModifiedTime(
      const std::string& path) override {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (ec) return errors::Fail(PathError("stat", path, ec));
    // The file clock may count from another epoch, so the time is converted before being cast to
    // the system clock's precision.
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(t));
  }

  errors::Error CopyRegularFile(const std::string& from, const std::string& to) override {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return PathError("copy", from + " " + to, ec);
    return {};
  }

  std::optional<unsigned> FileMode(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    return static_cast<unsigned>(st.st_mode & 07777);
  }

  void SetFileMode(const std::string& path, unsigned mode) override {
    (void)::chmod(path.c_str(), static_cast<mode_t>(mode));
  }
};

}  // namespace

Env* Env::Default() {
  // Built once, on the first call, even when threads race. It is never deleted, so it stays usable
  // while other statics are destroyed; callers must not delete it.
  static auto* env = new PosixEnv();
  return env;
}

}  // namespace platform
