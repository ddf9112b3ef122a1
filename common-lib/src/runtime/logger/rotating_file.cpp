#include "runtime/logger/rotating_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/cfile.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/private_file.h"
#include "runtime/util/sync.h"
#include "textfmt/textfmt.h"

namespace logger {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t kMegabyte = 1024 * 1024;
constexpr std::string_view kCompressSuffix = ".gz";
constexpr std::size_t kTimestampLen = 23;  // 2024-03-05T17-04-09.123

// Cleanup passes of all writers are serialised: two writers on the same file (an old one still
// finishing a record after a reconfiguration, and its replacement) must not compress one backup
// twice at the same time.
// A pass may still be running while the process exits: the mutex of a pthreads build (Linux and
// mingw's) is destroyed without a call, so its end at exit is harmless.
std::mutex& CleanupMutex() {
  static std::mutex mu;
  return mu;
}

// The caller's wording followed by the cause's text, of the cause's kind.
errors::Error Failure(const std::string& prefix, const errors::Error& cause) {
  return errors::Error::Wrap(prefix + cause.Text(), cause);
}

void Append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const auto msOfDay = static_cast<unsigned>((ms - day).count());
  const unsigned secs = msOfDay / 1000;
  std::string out;
  const int y = static_cast<int>(ymd.year());
  out += std::to_string(y / 1000 % 10) + std::to_string(y / 100 % 10) +
         std::to_string(y / 10 % 10) + std::to_string(y % 10);
  out += '-';
  Append2(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  Append2(out, static_cast<unsigned>(ymd.day()));
  out += 'T';
  Append2(out, secs / 3600);
  out += '-';
  Append2(out, secs / 60 % 60);
  out += '-';
  Append2(out, secs % 60);
  out += '.';
  out += static_cast<char>('0' + msOfDay % 1000 / 100);
  Append2(out, msOfDay % 100);
  return out;
}

// Reads a backup timestamp; empty when `s` is not one.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> ParseTimestamp(std::string_view s) {
  if (s.size() != kTimestampLen) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  const auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)), std::chrono::month(num(5, 2)),
                                        std::chrono::day(num(8, 2))};
  const int h = num(11, 2), m = num(14, 2), sec = num(17, 2), ms = num(20, 3);
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(sec) + std::chrono::milliseconds(ms);
}

struct Backup {
  std::string path;
  std::string name;
  std::chrono::sys_time<std::chrono::milliseconds> stamp;
};

// Writes a gzip stream into a C file; Finish flushes the trailer. The file is opened by the caller
// (by a path that may hold any characters), so zlib's own file functions are not used.
class GzipWriter {
 public:
  explicit GzipWriter(std::FILE* out) : out_(out) {
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16 /* gzip wrapper */, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
    started_ = ok_;
  }
  ~GzipWriter() {
    if (started_) deflateEnd(&zs_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  bool Write(const char* data, std::size_t n) { return Deflate(data, n, Z_NO_FLUSH); }
  bool Finish() { return Deflate(nullptr, 0, Z_FINISH); }

 private:
  bool Deflate(const char* data, std::size_t n, int flush) {
    if (!ok_) return false;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(n);
    unsigned char buf[64 * 1024];
    for (;;) {
      zs_.next_out = buf;
      zs_.avail_out = sizeof buf;
      const int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return ok_ = false;
      const std::size_t produced = sizeof buf - zs_.avail_out;
      if (produced > 0 && std::fwrite(buf, 1, produced, out_) != produced) return ok_ = false;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_in == 0) return true;
    }
  }

  std::FILE* out_;
  z_stream zs_{};
  bool ok_ = false;
  bool started_ = false;
};

// gzip-compresses src into dst (created for the gateway's account alone) and removes src; on
// failure (or when the writer goes away meanwhile) the partial dst is removed and src stays.
bool CompressFile(const std::string& src, const std::string& dst, const std::stop_token& stop) {
  platform::Env* env = platform::Env::Default();
  std::FILE* in = platform::OpenCFile(src, "rb");
  if (in == nullptr) return false;
  // The copy is as private as every log file, whatever an older file's rights were.
  std::FILE* out = platform::MakePrivateFile(dst) ? nullptr : platform::OpenCFile(dst, "wb");
  bool ok = out != nullptr;
  if (ok) {
    GzipWriter gz(out);
    std::vector<char> buf(64 * 1024);
    while (ok && !stop.stop_requested()) {
      const std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
      if (n > 0 && !gz.Write(buf.data(), n)) ok = false;
      if (n < buf.size()) {
        if (std::ferror(in)) ok = false;
        break;
      }
    }
    if (ok && !stop.stop_requested() && !gz.Finish()) ok = false;
  }
  std::fclose(in);
  if (stop.stop_requested()) ok = false;
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  if (!ok) {
    (void)env->RemovePathIfExists(dst);
    return false;
  }
  (void)env->RemovePathIfExists(src);
  return true;
}

}  // namespace

std::string BackupName(const std::string& fileName, std::chrono::system_clock::time_point t) {
  const fs::path p = platform::ToFsPath(fileName);
  const std::string base = platform::FromFsPath(p.filename());
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  const std::string stem = base.substr(0, base.size() - ext.size());
  const std::string name = stem + "-" + FormatTimestamp(t) + ext;
  // Spliced into the name as given, so its directory keeps the separators the caller wrote.
  if (fileName.ends_with(base)) return fileName.substr(0, fileName.size() - base.size()) + name;
  return platform::FromFsPath(p.parent_path() / platform::ToFsPath(name));
}

// The background task that prunes and compresses backups, fed through a one-slot queue.
class RotatingFile::Cleaner {
 public:
  explicit Cleaner(RotatingFileOptions opts)
      : opts_(std::move(opts)), thread_([this](std::stop_token stop) { Run(stop); }) {}

  // Never waits; a request made while another one is still waiting is dropped.
  void Request() { (void)requests_.TrySend(true); }

 private:
  void Run(std::stop_token stop) {
    while (requests_.Receive(stop)) {
      try {
        Pass(stop);
      } catch (...) {
        // A failed pass is dropped; the next request tries again.
      }
    }
  }

  void Pass(const std::stop_token& stop) {
    std::lock_guard lock(CleanupMutex());
    platform::Env* env = platform::Env::Default();
    const fs::path file = platform::ToFsPath(opts_.FileName);
    const std::string dir =
        file.parent_path().empty() ? std::string(".") : platform::FromFsPath(file.parent_path());
    const std::string base = platform::FromFsPath(file.filename());
    const auto dot = base.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
    const std::string prefix = base.substr(0, base.size() - ext.size()) + "-";

    std::vector<Backup> files;
    const auto names = env->ListDir(dir);
    for (const std::string& name : names ? *names : std::vector<std::string>{}) {
      if (!name.starts_with(prefix) || !env->IsRegularFile(platform::JoinPath(dir, name))) continue;
      for (const std::string& suffix : {ext, ext + std::string(kCompressSuffix)}) {
        if (name.size() < prefix.size() + suffix.size() || !name.ends_with(suffix)) continue;
        const auto stamp = ParseTimestamp(std::string_view(name).substr(
            prefix.size(), name.size() - prefix.size() - suffix.size()));
        if (stamp) {
          files.push_back(Backup{platform::JoinPath(dir, name), name, *stamp});
          break;
        }
      }
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });

    std::vector<Backup> remove;
    if (opts_.MaxBackups > 0 && static_cast<std::size_t>(opts_.MaxBackups) < files.size()) {
      // A backup and its compressed twin count once.
      std::vector<std::string> preserved;
      std::vector<Backup> remaining;
      for (auto& f : files) {
        std::string key = f.name;
        if (key.ends_with(kCompressSuffix)) key.resize(key.size() - kCompressSuffix.size());
        if (std::find(preserved.begin(), preserved.end(), key) == preserved.end())
          preserved.push_back(key);
        if (preserved.size() > static_cast<std::size_t>(opts_.MaxBackups)) {
          remove.push_back(std::move(f));
        } else {
          remaining.push_back(std::move(f));
        }
      }
      files = std::move(remaining);
    }
    if (opts_.MaxAgeDays > 0) {
      const auto cutoff =
          std::chrono::system_clock::now() - std::chrono::hours(24) * opts_.MaxAgeDays;
      std::vector<Backup> remaining;
      for (auto& f : files) {
        if (f.stamp < cutoff) {
          remove.push_back(std::move(f));
        } else {
          remaining.push_back(std::move(f));
        }
      }
      files = std::move(remaining);
    }
    for (const auto& f : remove) (void)env->RemovePathIfExists(f.path);
    if (!opts_.Compress) return;
    for (const auto& f : files) {
      if (stop.stop_requested()) return;
      if (f.name.ends_with(kCompressSuffix)) continue;
      CompressFile(f.path, f.path + std::string(kCompressSuffix), stop);
    }
  }

  const RotatingFileOptions opts_;
  util::Channel<bool> requests_{1};
  std::jthread thread_;  // last: starts after the queue exists, joined before it goes
};

namespace {

// One lock per log file path in this process. Appends through two handles of one file are not
// atomic everywhere (Wine's are not, nor the C runtime's append mode on Windows), so writers of
// the same file must not overlap.
std::shared_ptr<std::mutex> PathLock(const std::string& fileName) {
  static std::mutex registryMu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path key = fs::absolute(platform::ToFsPath(fileName), ec);
  const std::string name =
      platform::FromFsPath((ec ? platform::ToFsPath(fileName) : key).lexically_normal());
  std::lock_guard lock(registryMu);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);  // paths no longer in use
  }
  auto& slot = registry[name];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions opts)
    : opts_(std::move(opts)), limit_(opts_.MaxSizeMB * kMegabyte), mu_(PathLock(opts_.FileName)) {}

RotatingFile::~RotatingFile() {
  std::lock_guard lock(*mu_);
  CloseFileLocked();
}

errors::Result<std::size_t> RotatingFile::Write(std::span<const char> data) {
  const auto len = static_cast<std::int64_t>(data.size());
  if (len > limit_) {
    return errors::Fail(
        textfmt::Sprintf("write length %d exceeds maximum file size %d", len, limit_));
  }
  std::lock_guard lock(*mu_);
  if (file_ == nullptr) {
    if (auto err = OpenExistingOrNewLocked(data.size())) return errors::Fail(err);
  }
  if (size_ + len > limit_) {
    if (auto err = RotateLocked()) return errors::Fail(err);
  }
  const std::size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  size_ += static_cast<std::int64_t>(n);
  if (n != data.size()) {
    return errors::Fail(platform::OSFailure(
        textfmt::Sprintf("write to log file %s failed: ", opts_.FileName), platform::LastCError()));
  }
  return n;
}

errors::Error RotatingFile::Close() {
  std::lock_guard lock(*mu_);
  if (file_ == nullptr) return {};
  const bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!ok) {
    return platform::OSFailure(textfmt::Sprintf("close of log file %s failed: ", opts_.FileName),
                               platform::LastCError());
  }
  return {};
}

errors::Error RotatingFile::Rotate() {
  std::lock_guard lock(*mu_);
  return RotateLocked();
}

void RotatingFile::CloseFileLocked() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

errors::Error RotatingFile::RotateLocked() {
  CloseFileLocked();
  if (auto err = OpenNewLocked()) return err;
  RequestCleanup();
  return {};
}

errors::Error RotatingFile::OpenExistingOrNewLocked(std::size_t writeLen) {
  RequestCleanup();
  platform::Env* env = platform::Env::Default();
  const std::string& path = opts_.FileName;
  if (!env->Exists(path)) return OpenNewLocked(/*keepExisting=*/true);
  const auto found = env->FileSize(path);
  if (!found) return Failure("error getting log file info: ", found.error());
  const std::uint64_t size = *found;
  if (static_cast<std::int64_t>(size + writeLen) >= limit_) return RotateLocked();
  // An older run's file, whatever its rights were, goes on as the gateway's account's alone.
  if (platform::MakePrivateFile(path))
    return OpenNewLocked();  // not a file to go on with: start afresh beside it
  std::FILE* f = platform::OpenCFile(path, "ab");
  if (f == nullptr) return OpenNewLocked();  // cannot append: start afresh beside it
  std::setvbuf(f, nullptr, _IONBF, 0);       // one record, one write to the file
  file_ = f;
  size_ = static_cast<std::int64_t>(size);
  return {};
}

errors::Error RotatingFile::OpenNewLocked(bool keepExisting) {
  platform::Env* env = platform::Env::Default();
  const std::string& path = opts_.FileName;
  const fs::path parent = platform::ToFsPath(path).parent_path();
  if (const std::string dir = platform::FromFsPath(parent); !dir.empty() && !env->Exists(dir)) {
    if (auto err = env->CreateDirectories(dir))
      return Failure("can't make directories for new logfile: ", err);
    env->SetFileMode(dir, 0755);
  }

  const bool exists = env->Exists(path);
  if (exists && !keepExisting) {
    // Two rotations within one millisecond would give the same name and the second would
    // overwrite the first backup: move on to the next free millisecond instead.
    auto when = std::chrono::system_clock::now();
    std::string backup = BackupName(opts_.FileName, when);
    while (env->Exists(backup) || env->Exists(backup + std::string(kCompressSuffix))) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(opts_.FileName, when);
    }
    if (auto err = platform::RenameOver(path, backup))
      return Failure("can't rename log file: ", err);
  }
  // Records name URLs, endpoints and failures: the file is the gateway's account's alone, made so
  // before its first byte (and an older file tightened).
  if (auto err = platform::MakePrivateFile(path)) return Failure("can't open new logfile: ", err);
  // Append rather than truncate: the writer that a reconfiguration replaced may still be
  // finishing a record on the same path and may have just created the file.
  std::FILE* f = platform::OpenCFile(path, "ab");
  if (f == nullptr) return platform::OSFailure("can't open new logfile: ", platform::LastCError());
  std::setvbuf(f, nullptr, _IONBF, 0);
  const auto size = env->FileSize(path);
  file_ = f;
  size_ = size ? static_cast<std::int64_t>(*size) : 0;
  return {};
}

void RotatingFile::RequestCleanup() {
  if (!cleaner_) cleaner_ = std::make_unique<Cleaner>(opts_);
  cleaner_->Request();
}

}  // namespace logger
