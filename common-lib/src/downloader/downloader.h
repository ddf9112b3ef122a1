// Settings and outcome of one upstream download, and the interface of the downloader that fetches
// a file into a directory, names it and verifies its checksum.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "checksum/checksum.h"
#include "errors/error.h"
#include "textfmt/textfmt.h"

namespace downloader {

// Error codes of a failed Response.
inline constexpr const char* kRequestCreationFailed = "RequestCreationFailed";
inline constexpr const char* kWithoutProxyRequestExecutionFailed =
    "WithoutProxyRequestExecutionFailed";
inline constexpr const char* kRequestExecutionFailed = "RequestExecutionFailed";
inline constexpr const char* kHandleResponseFailed = "HandleResponseFailed";
inline constexpr const char* kChecksumServiceCreationFailed = "ChecksumServiceCreationFailed";
inline constexpr const char* kFileReadingFailed = "FileReadingFailed";
inline constexpr const char* kChecksumValidationFailed = "ChecksumValidationFailed";

// A package is written under a temporary name in its directory and takes its own name only once
// its checksum has been verified, so a file that is hosted (and maybe being sent) is never
// truncated or half-written by another fetch, and a failed fetch removes only its own file.
// The temporary name is "." followed by a random UUID and ".partial".
std::string NewPartialName();
// Whether `fileName` (a name, not a path) has the form of a temporary name.
bool IsPartialName(std::string_view fileName);
// The last element of a path or URL path, trailing separators ignored.
std::string LastPathElement(std::string s);
// The name a fetch of `url` that keeps the original name gives its file when the upstream names
// none: the URL's last path segment without its query, as this system can store it.
std::string FileNameForURL(const std::string& url);
// Whether a package may be stored in `dir` under `name`: the volume holds that very name, and it is
// not shaped like a temporary file or the state kept beside one (housekeeping removes those).
bool SafeFileName(const std::string& dir, std::string_view name);

// The kinds of a body refused while it is written: it would pass the size a package may have, or
// the room the download volume has left. Errors of these kinds carry a text that says by how much.
const errors::Error& ErrBodyTooLarge();
const errors::Error& ErrNoDiskSpace();
// Whether `err` is one of those refusals: the body is a verdict, not a transfer that went wrong.
bool IsBodyRefused(const errors::Error& err);

// A failure of the gateway's own machine while a fetch makes its folder or creates, writes, closes,
// reads back or renames its file (no space, no permission, an I/O error, a folder that cannot be
// made): it says nothing of the package or its upstream. The error keeps `cause` (and the system's
// kind of it: platform::ErrNoSpace, ...) and its text.
errors::Error LocalFault(errors::Error cause);
// Whether `err` is such a failure, or a body refused for want of room on the volume
// (ErrNoDiskSpace).
bool IsLocalFault(const errors::Error& err);

// What the body of one fetch may take on disk, asked for in steps as it is written.
class WriteAccount {
 public:
  virtual ~WriteAccount() = default;  // what the account reserved is given back
  // The file holds `written` bytes and the bytes in hand would make it `need`: the size it may
  // grow to before asking again (at least `need`), or a refusal (ErrBodyTooLarge, ErrNoDiskSpace).
  virtual errors::Result<std::int64_t> Grow(std::int64_t written, std::int64_t need) = 0;
};

// Bounds what fetches write. A fetch opens an account when its answer's head is in.
class WriteBudget {
 public:
  virtual ~WriteBudget() = default;
  // `have`: bytes already in the file (a kept body continued); `announced`: the file's full length
  // as the answer gives it, -1 when it gives none. Refused at once when that length cannot fit.
  virtual errors::Result<std::unique_ptr<WriteAccount>> Open(std::int64_t have,
                                                             std::int64_t announced) = 0;
};

// How far a download has come, as its body arrives.
struct Progress {
  std::int64_t Received = 0;     // bytes of the file in hand, a kept body continued included
  std::int64_t Total = -1;       // the file's full size when the upstream said it
  std::int64_t Transferred = 0;  // bytes received over the network during this call
  std::int64_t Resumes = 0;      // times a body cut short was continued instead of fetched again
};

// The settings of one download. A Config belongs to one call of Download, which may change URL,
// FileName, Header and the remembered generated name.
class Config {
 public:
  std::string URL;
  // Name inside DownloadLocation; chosen from the response (and stored here) when empty.
  std::string FileName;
  // Directory that receives the file; created with its parents when a response arrives.
  std::string DownloadLocation;
  // Expected checksum; read from "<URL>.<type>" next to the package when empty and the type is not
  // NONE.
  std::string CheckSum;
  // Name the file after the upstream file (true) or after the MD5 digest of the URL (false).
  bool KeepOriginalName = false;
  checksum::Type CheckSumType;
  // Request headers sent upstream, one value per name.
  std::map<std::string, std::string> Header;
  // Keeps what a body cut short delivered, with its answer's validator, and asks the upstream for
  // the rest (a range request that holds only while the file is unchanged): at once while the
  // transfer keeps moving, and in the next call for the same DownloadLocation otherwise. A file so
  // continued that fails its checksum is fetched once more from the start.
  bool Resume = false;
  // Told how far the download has come as its body arrives (from the downloading thread).
  std::function<void(const Progress&)> OnProgress;
  // Consulted before the body is written; none: no bound but the volume's own. A refused body is
  // removed at once, never kept to be continued.
  std::shared_ptr<WriteBudget> Budget;
  // Asked before each exchange and while one runs (about once a second even when nothing arrives,
  // from the downloading thread): an error gives the download up at once, as a failure carrying
  // that error. What a body cut so delivered is kept as for any other cut.
  std::function<errors::Error()> GiveUp;

  // DownloadLocation, the path separator, GenerateFileName().
  std::string Destination();
  // FileName when set; "platform" and the current time in nanoseconds when the name is to be
  // derived from the URL's digest; "." when it is to be taken from a response not yet received.
  // The first result is remembered.
  std::string GenerateFileName();

 private:
  friend class ConfigAccess;
  std::string generatedFileName;
};

// The outcome of Download. A failure exactly when Error is set.
struct Response {
  errors::Error Error;
  std::string ErrorCode;
  // Full path of the file; filled on success and on every failure.
  std::string Destination;
  // File size, filled only by a checksum failure.
  std::int64_t Size = 0;
  std::int64_t StatusCode = 0;           // left 0 by the HTTP implementation
  downloader::Config* Config = nullptr;  // not filled by the HTTP implementation

  bool Failed() const { return static_cast<bool>(Error); }
};

void FormatValue(textfmt::State& st, const Response& r);

class Service {
 public:
  virtual ~Service() = default;
  // Fetches config.URL into config.DownloadLocation and verifies it. Never throws.
  virtual Response Download(Config& config) = 0;
};

}  // namespace downloader
