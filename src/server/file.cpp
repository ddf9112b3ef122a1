// The "/file/" handler, the download-directory check, and the statistics updates.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "runtime/util/ascii.h"
#include "server/server.h"
#include "server/ranges.h"
#include "server/sniff.h"
#include "textfmt/textfmt.h"
#include "utils/layout.h"
#include "uuid/uuid.h"
#include "wire/codes.h"

namespace server {
namespace {

constexpr bool kWindows = platform::kPathSeparator == '\\';
// Files up to this size are sent from memory together with the reply's headers.
constexpr std::uint64_t kInlineFileLimit = 16 * 1024;

bool IsSep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// The length of a leading volume name: "C:" or "\\host\share" (Windows only).
std::size_t VolumeLen(std::string_view p, bool windows) {
  if (!windows || p.size() < 2) return 0;
  const char c = p[0];
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  if (IsSep(p[0], true) && IsSep(p[1], true) && p.size() > 2 && !IsSep(p[2], true) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !IsSep(p[n], true)) ++n;  // host
    if (n < p.size()) {
      ++n;
      while (n < p.size() && !IsSep(p[n], true)) ++n;  // share
      return n;
    }
  }
  return 0;
}

bool IsAbs(std::string_view p, bool windows) {
  const std::size_t v = VolumeLen(p, windows);
  if (!windows) return !p.empty() && p[0] == '/';
  if (v == 0) return false;
  p.remove_prefix(v);
  return p.empty() ? VolumeLen(p, windows) > 2 : IsSep(p[0], true);
}

std::string AbsFilePath(const std::string& p) {
  std::string cleaned = CleanFilePath(p, kWindows);
  if (IsAbs(cleaned, kWindows)) return cleaned;
  std::error_code ec;
  const std::string cwd = platform::FromFsPath(std::filesystem::current_path(ec));
  return CleanFilePath(platform::JoinPath(cwd, cleaned), kWindows);
}

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string CleanFilePath(std::string_view p, bool windows) {
  const std::size_t v = VolumeLen(p, windows);
  std::string vol(p.substr(0, v));
  std::string rest(p.substr(v));
  const char sep = windows ? '\\' : '/';
  if (windows) {
    for (char& c : vol) {
      if (c == '/') c = '\\';
    }
  }
  if (rest.empty()) return vol + (v > 2 ? std::string(1, sep) : std::string("."));
  // Clean with "/" as the separator, then put the platform's separator back.
  if (windows) {
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
  }
  std::string cleaned = CleanSlashPath(rest);
  if (windows) {
    for (char& c : cleaned) {
      if (c == '/') c = '\\';
    }
  }
  return vol + cleaned;
}

std::string FilePathFromRequest(std::string_view requestPath, bool windows) {
  std::string rest = utils::LocationOfFileURLPath(requestPath);
  // "/file/" + "/srv/..." is cleaned by the redirect to "/file/srv/...": the location is absolute
  // on POSIX, so the root comes back; on Windows it starts with its drive.
  if (!windows && (rest.empty() || rest.front() != '/')) rest.insert(rest.begin(), '/');
  return CleanFilePath(rest, windows);
}

void HTTPServer::Health(Reply& w, const Request& r) const {
  const std::int64_t up = uptime_.load();
  if (up == 0) {
    WriteStatusReply(w, "", "Service is not working", 503);
    return;
  }
  WriteStatusReply(
      w, "",
      textfmt::Sprintf("gateway server uptime: %s", std::chrono::nanoseconds(NowNanos() - up)),
      200);
}

void HTTPServer::NotImplemented(Reply& w, const Request& r) const {
  WriteStatusReply(w, gateway::kStatusDoesNotExists, "invalid url!", 501);
}

bool HTTPServer::IsResourceAccessAllowed(const std::string& path) const {
  const std::string abs = AbsFilePath(path);
  const std::string base = AbsFilePath(config_->DownloadPath);
  const char sep = platform::kPathSeparator;
  const std::string prefix = !base.empty() && base.back() == sep ? base : base + sep;
  // Windows names are case-blind ("c:\dl" is "C:\DL"); folding ASCII letters only can refuse a
  // path that is inside, never admit one that is not.
  const auto folded = [](const std::string& s) { return kWindows ? util::ToLower(s) : s; };
  const std::string absF = folded(abs), baseF = folded(base), prefixF = folded(prefix);
  if (absF == baseF || absF.starts_with(prefixF)) return true;
  log_->Warn(config::kTxn,
             "Requested path %s resolves to %s , which is outside the gateway download directory "
             "%s . Blocking the "
             "access.",
             path, abs, base);
  return false;
}

namespace {

// The file's last change in seconds since 1970; 0 when it cannot be read.
std::int64_t ModifiedSeconds(const std::string& path) {
  const auto t = platform::Env::Default()->ModifiedTime(path);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// A strong entity tag of a stored file. A package's folders name its checksum, so the tag changes
// exactly when the bytes do: checksum type and value with the size. A package of checksum type NONE
// is named by its URL, whose bytes may change, and any other file by nothing: the time of the last
// change goes in too.
std::string FileETag(const std::string& path, std::uint64_t size, std::int64_t modified) {
  const std::filesystem::path p = platform::ToFsPath(path);
  const std::string sum = platform::FromFsPath(p.parent_path().filename());
  const std::string type = platform::FromFsPath(p.parent_path().parent_path().filename());
  const bool named = utils::IsChecksumTypeDir(type) && utils::SafeDirName(sum);
  std::string tag = "\"";
  if (named) tag += util::ToLower(type) + "-" + sum + "-";
  tag += textfmt::Sprintf("%x", size);
  if (!named || type == "NONE") tag += textfmt::Sprintf("-%x", modified);
  return tag + "\"";
}

// A multipart boundary that the bytes of a part cannot be taken for.
std::string NewBoundary() {
  auto id = uuid::NewRandomUUID();
  std::string b = id ? id.value() : std::to_string(NowNanos());
  b.erase(std::remove(b.begin(), b.end(), '-'), b.end());
  return b;
}

}  // namespace

void HTTPServer::HandleFile(Reply& w, const Request& r) {
  const std::string rest = utils::LocationOfFileURLPath(r.Path);
  const auto lastSep = rest.find_last_of("/\\");
  const std::string fileName = lastSep == std::string::npos ? rest : rest.substr(lastSep + 1);
  const std::string path = FilePathFromRequest(r.Path, kWindows);
  log_->Debug(config::kTxn, "absolute path of file: %s", path);

  if (!IsResourceAccessAllowed(path)) {
    WriteStatusReply(w, gateway::kStatusDoesNotExists, "invalid file path", 400);
    return;
  }
  // No link inside the download folder is followed: a linked package folder or file could lead
  // anywhere on the machine.
  auto file = openFile_(AbsFilePath(config_->DownloadPath), AbsFilePath(path));
  if (!file && file.error().Is(platform::ErrLinkRefused())) {
    log_->Warn(config::kTxn,
               "Requested path %s goes through a link inside the gateway download directory. "
               "Blocking the access: %v",
               path, file.error());
    WriteStatusReply(w, gateway::kStatusDoesNotExists, "invalid file path", 400);
    return;
  }
  const auto missing = [&] {
    WriteStatusReply(w, gateway::kStatusDoesNotExists,
                     textfmt::Sprintf("package %s does not exist", fileName), 404);
  };
  if (!file) {
    // A hosted file that cannot be opened is handled as missing: logged, reported, fetched again.
    if (manager_) manager_->UnreadableFile(path, file.error());
    missing();
    return;
  }
  auto size = (*file)->Size();
  if (!size) {
    log_->Error(config::kTxn, wire::kFileSizeUnknown, "could not read the size of %s: %v", path,
                size.error());
    WriteStatusReply(w, gateway::kStatusDoesNotExists, "something went wrong", 500);
    return;
  }
  // Only what was verified goes out: a file whose size or time is not its record's is not served,
  // and its package is fetched again.
  const auto opened = (*file)->ModifiedTime();
  if (manager_ &&
      !manager_->ServableFile(path, *size, opened ? std::optional(*opened) : std::nullopt)) {
    missing();
    return;
  }
  // A small file is read whole with the sniffing read and sent with the headers in one write; a
  // larger one is sniffed from its first 512 bytes and streamed from disk.
  std::string data(static_cast<std::size_t>(
                       *size <= kInlineFileLimit ? std::max<std::uint64_t>(*size, 512) : 512),
                   '\0');
  const auto got = (*file)->ReadAt(data.data(), data.size(), 0);
  if (!got) {
    if (manager_) manager_->UnreadableFile(path, got.error());
    missing();
    return;
  }
  const bool inlined = *size <= kInlineFileLimit && got && *got == *size;
  const std::string contentType = DetectContentType(std::string_view(data).substr(0, 512));
  const std::int64_t modified = ModifiedSeconds(path);
  const std::string etag = FileETag(path, *size, modified);
  const std::string lastModified = FormatHTTPDate(modified);
  w.Set("Content-Disposition", AttachmentDisposition(fileName));
  w.Set("Content-Type", contentType);
  w.Set("Accept-Ranges", "bytes");
  w.Set("ETag", etag);
  w.Set("Last-Modified", lastModified);

  // The endpoint is credited with the bytes that go out, once the reply has ended: a range its
  // length, HEAD, 304 and 416 nothing, a transfer cut short what it sent. The request sets the
  // endpoint's last request time either way.
  const std::string& endpointId = r.Header("endpointID");
  w.OnFileBytesSent = FileBytesCounter(endpointId);
  log_->Info(config::kTxn, "Serving the file from server, filename: %s", r.Path);
  w.Body.clear();
  w.File.reset();

  const bool readsFile = r.Method == "GET" || r.Method == "HEAD";
  if (readsFile &&
      NotModified(r.Header("If-None-Match"), r.Header("If-Modified-Since"), etag, modified)) {
    w.Status = 304;
    w.Set("Content-Length", std::to_string(*size));
    return;
  }
  RangeRequest ranges;
  if (const std::string& asked = r.Header("Range");
      readsFile && !asked.empty() && IfRangeHolds(r.Header("If-Range"), etag, lastModified)) {
    ranges = ParseRange(asked, *size);
  }
  if (ranges.kind == RangeRequest::kUnsatisfiable) {
    w.Status = 416;
    w.Set("Content-Range", textfmt::Sprintf("bytes */%d", *size));
    return;
  }
  if (ranges.kind == RangeRequest::kWhole && inlined) {
    w.Status = 200;
    data.resize(static_cast<std::size_t>(*size));
    w.Body = std::move(data);
    return;
  }
  if (handedOut_) {
    // While its bytes go out the file is the most recently used, whatever its record says: the
    // hold goes with the reply's file, when the transfer has ended.
    w.File = std::shared_ptr<platform::ReadOnlyFile>(
        file->release(),
        [hold = handedOut_->Streaming(path)](platform::ReadOnlyFile* f) { delete f; });
  } else {
    w.File = std::shared_ptr<platform::ReadOnlyFile>(std::move(*file));
  }
  if (ranges.kind == RangeRequest::kWhole) {
    w.Status = 200;
    w.Pieces = {FilePiece{"", 0, *size}};
    return;
  }
  w.Status = 206;
  if (ranges.ranges.size() == 1) {
    const ByteRange& one = ranges.ranges.front();
    w.Set("Content-Range", textfmt::Sprintf("bytes %d-%d/%d", one.first, one.last, *size));
    w.Pieces = {FilePiece{"", one.first, one.Length()}};
    return;
  }
  const std::string boundary = NewBoundary();
  w.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  for (const ByteRange& part : ranges.ranges) {
    w.Pieces.push_back(FilePiece{
        textfmt::Sprintf("\r\n--%s\r\nContent-Type: %s\r\nContent-Range: bytes %d-%d/%d\r\n\r\n",
                         boundary, contentType, part.first, part.last, *size),
        part.first, part.Length()});
  }
  w.Trailer = "\r\n--" + boundary + "--\r\n";
}

std::function<void(std::uint64_t)> HTTPServer::FileBytesCounter(const std::string& endpointId) {
  // The counter may outlive this server with a transfer that goes on past its wind-down: it keeps
  // the writer it adds to alive.
  return [writer = stats_, endpointId](std::uint64_t bytes) {
    AddBytesServed(*writer, endpointId, static_cast<std::int64_t>(bytes));
  };
}

}  // namespace server
