#include "downloader/http/http_service.h"

#include <array>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "checksum/checksum.h"
#include "checksum/digest.h"
#include "downloader/partial_body.h"
#include "platform/cfile.h"
#include "platform/durable.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "runtime/util/ascii.h"
#include "runtime/util/percent.h"
#include "webClient/url.h"

namespace downloader {

// Lets the HTTP implementation update the remembered generated name.
class ConfigAccess {
 public:
  static void SetGeneratedFileName(Config& c, std::string name) {
    c.generatedFileName = std::move(name);
  }
};

namespace http {
namespace {

const std::set<int> kSuccessStatuses = {200, 201, 204};
const std::set<int> kProxyFailureStatuses = {305, 401, 403, 407, 504};
constexpr std::size_t kFileBuffer = 1 << 20;
constexpr std::size_t kReadPiece = 256 * 1024;

// Tells the caller's progress hook how far the body has come.
class ProgressReport {
 public:
  explicit ProgressReport(const std::function<void(const Progress&)>& hook) : hook_(hook) {}
  void Add(std::int64_t n) {
    state.Received += n;
    state.Transferred += n;
    if (hook_) hook_(state);
  }
  Progress state;

 private:
  const std::function<void(const Progress&)>& hook_;
};

// The package file being written; large buffered writes keep the copy cheap.
class FileWriter final : public io::Writer {
 public:
  // `append`: continue the file as it stands (`have` bytes) instead of starting it anew. With an
  // account, the file grows only as far as it allows.
  static errors::Result<std::unique_ptr<FileWriter>> Create(const std::string& path, bool append,
                                                            std::int64_t have,
                                                            ProgressReport* progress,
                                                            std::unique_ptr<WriteAccount> account) {
    std::FILE* f = platform::OpenCFile(path, append ? "ab" : "wb");
    if (!f)
      return errors::Fail(LocalFault(platform::PathError("open", path, platform::LastCError())));
    auto w = std::unique_ptr<FileWriter>(new FileWriter(f, path, progress));
    w->have_ = append ? have : 0;
    w->account_ = std::move(account);
    return w;
  }
  ~FileWriter() override { (void)Close(); }
  errors::Result<std::size_t> Write(std::span<const char> d) override {
    // The account is asked in steps, not for every piece; a refusal stops the body before it
    // passes the bound.
    const std::int64_t size = have_ + written_, after = size + static_cast<std::int64_t>(d.size());
    if (account_ && after > allowed_) {
      // What the buffer holds reaches the volume first, so a measure of its room taken now counts
      // every byte of the file (the buffer is as large as a step: this costs no extra write).
      if (std::fflush(f_) != 0) {
        failed_ = true;
        return errors::Fail(
            LocalFault(platform::PathError("write", path_, platform::LastCError())));
      }
      auto allowed = account_->Grow(size, after);
      if (!allowed) return errors::Fail(allowed.error());
      allowed_ = *allowed;
    }
    if (std::fwrite(d.data(), 1, d.size(), f_) != d.size()) {
      failed_ = true;
      return errors::Fail(LocalFault(platform::PathError("write", path_, platform::LastCError())));
    }
    written_ += static_cast<std::int64_t>(d.size());
    if (progress_) progress_->Add(static_cast<std::int64_t>(d.size()));
    return d.size();
  }
  errors::Error Close() {
    if (!f_) return {};
    const int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) failed_ = true;
    return rc == 0 ? errors::Error{}
                   : LocalFault(platform::PathError("close", path_, platform::LastCError()));
  }
  std::int64_t Written() const { return written_; }
  // A write or the close failed: what the file holds cannot be trusted.
  bool Failed() const { return failed_; }

 private:
  FileWriter(std::FILE* f, std::string path, ProgressReport* progress)
      : f_(f), path_(std::move(path)), progress_(progress), buf_(kFileBuffer) {
    std::setvbuf(f_, buf_.data(), _IOFBF, buf_.size());
  }
  std::FILE* f_;
  std::string path_;
  ProgressReport* progress_;
  std::vector<char> buf_;
  std::int64_t have_ = 0;  // bytes the file held when it was opened
  std::int64_t written_ = 0;
  std::unique_ptr<WriteAccount> account_;
  std::int64_t allowed_ = 0;  // the size the file may reach before the account is asked again
  bool failed_ = false;
};

class FileReader final : public io::Reader {
 public:
  static errors::Result<std::unique_ptr<FileReader>> Open(const std::string& path) {
    std::FILE* f = platform::OpenCFile(path, "rb");
    if (!f)
      return errors::Fail(LocalFault(platform::PathError("open", path, platform::LastCError())));
    return std::unique_ptr<FileReader>(new FileReader(f, path));
  }
  ~FileReader() override { std::fclose(f_); }
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f_);
    if (n > 0) return n;
    if (std::ferror(f_)) {
      failure_ = LocalFault(platform::PathError("read", path_, platform::LastCError()));
      return errors::Fail(failure_);
    }
    return errors::Fail(errors::EndOfStream());
  }
  // The read that failed, if one did: a digest over it says nothing of the bytes.
  const errors::Error& Failure() const { return failure_; }

 private:
  FileReader(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
  std::FILE* f_;
  std::string path_;
  errors::Error failure_;
};

errors::Result<std::string> ReadWholeFile(const std::string& path) {
  auto r = FileReader::Open(path);
  if (!r) return errors::Fail(r.error());
  std::string out;
  std::vector<char> buf(kReadPiece);
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      if (n.error().Is(errors::EndOfStream())) return out;
      return errors::Fail(n.error());
    }
    out.append(buf.data(), *n);
  }
}

std::string Md5Hex(std::string_view s) {
  return checksum::digest::HexDigest(checksum::digest::Algorithm::kMD5, s).value_or(std::string());
}

// ---- content-disposition parsing (a media type with parameters) ----

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view ConsumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string. A backslash escapes only special characters, so Windows paths
// written without escaping keep their backslashes.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    auto tok = ConsumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out += s[++i];
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return std::nullopt;  // no closing quote
}

// charset'language'percent-encoded (an extended parameter value); UTF-8 and US-ASCII only.
std::optional<std::string> DecodeExtended(const std::string& v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string::npos) return std::nullopt;
  const std::string_view charset = std::string_view(v).substr(0, q1);
  if (!util::EqualFold(charset, "utf-8") && !util::EqualFold(charset, "us-ascii"))
    return std::nullopt;
  const std::string_view value = std::string_view(v).substr(q2 + 1);
  auto decoded = util::PercentDecode(value);
  if (!decoded) return std::nullopt;
  // No control characters in names. Every '%' of a value that decodes starts an escape, and the
  // escape of a byte below 0x20 starts with "%0" or "%1".
  if (value.find("%0") != std::string_view::npos || value.find("%1") != std::string_view::npos)
    return std::nullopt;
  return std::move(*decoded);
}

// The parameters of a media-type header value; nothing when it does not parse.
std::optional<std::map<std::string, std::string>> MediaTypeParams(std::string_view v) {
  const auto semi = v.find(';');
  std::string_view type = v.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  type = SkipSpace(type);
  if (type.empty()) return std::nullopt;
  {
    std::string_view t = type;
    ConsumeToken(t);
    if (!t.empty()) {
      if (t.front() != '/') return std::nullopt;
      t.remove_prefix(1);
      ConsumeToken(t);
      if (!t.empty()) return std::nullopt;
    }
  }
  std::map<std::string, std::string> params, extended;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
  for (;;) {
    rest = SkipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = SkipSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing semicolon
    const std::string key = util::ToLower(std::string(ConsumeToken(rest)));
    if (key.empty()) return std::nullopt;
    rest = SkipSpace(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = SkipSpace(rest.substr(1));
    auto value = ConsumeValue(rest);
    if (!value) return std::nullopt;
    auto& target = key.ends_with('*') ? extended : params;
    if (target.contains(key)) return std::nullopt;  // duplicate parameter
    target[key] = *value;
  }
  for (const auto& [key, value] : extended) {
    if (auto decoded = DecodeExtended(value)) params[key.substr(0, key.size() - 1)] = *decoded;
  }
  return params;
}

// ---- naming ----

std::string Extension(const std::string& s) {
  const auto dot = s.rfind('.');
  const auto sep = s.find_last_of("/\\");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
  return s.substr(dot);
}

// ---- one attempt ----

// A body cut short is continued at once only when the file in hand has grown by at least this much
// beyond the largest it has been in this attempt; otherwise the attempt ends (the body stays for
// the next one). So an upstream that drops every connection after a few bytes, or one that ignores
// the range and starts every answer from the beginning, is not asked again and again without a
// pause.
constexpr std::int64_t kContinueAtOnce = 1 << 20;

struct Attempt {
  Response resp;
  std::string partial;     // the body, under its temporary name, after a success
  bool cutShort = false;   // the body ended early; what arrived is kept to be continued
  bool continued = false;  // this exchange continued a kept body
};

// Removes a temporary file and the state kept beside it; nothing to do when they are gone already.
void RemovePartial(const std::string& path) {
  if (!path.empty()) RemovePartialBody(path);
}

// The answer to a range request does not continue the kept body: it is fetched from the start.
const errors::Error& ErrStartOver() {
  static const errors::Error e = errors::Error::New("the answer does not continue the kept body");
  return e;
}

// What the response handler saw and did during one exchange.
struct Handling {
  bool proxyFailure = false;  // the answer's status says a proxy is in the way
  std::string status;
  errors::Error err;  // a failure of the handler (status, directory, file)
  std::unique_ptr<FileWriter> file;
  std::string path;                   // the temporary file the body goes to
  const PartialBody* kept = nullptr;  // the body whose rest this exchange asks for
  bool continued = false;             // the answer continues it
  bool keepable = false;  // a state is saved beside the body: it can be continued if cut short
  ProgressReport* progress = nullptr;
};

// "bytes <first>-<last>/<length>" of a 206 answer; length -1 for "*".
struct ContentRange {
  std::int64_t first = -1, last = -1, length = -1;
};

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  v = SkipSpace(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto number = [&v](std::int64_t& out) {
    const char* end = v.data() + v.size();
    auto [p, ec] = std::from_chars(v.data(), end, out);
    if (ec != std::errc() || out < 0) return false;
    v.remove_prefix(static_cast<std::size_t>(p - v.data()));
    return true;
  };
  ContentRange r;
  if (!number(r.first) || v.empty() || v.front() != '-') return std::nullopt;
  v.remove_prefix(1);
  if (!number(r.last) || v.empty() || v.front() != '/' || r.last < r.first) return std::nullopt;
  v.remove_prefix(1);
  if (v == "*") return r;
  if (!number(r.length) || !v.empty() || r.length <= r.last) return std::nullopt;
  return r;
}

// A strong entity tag (a weak one cannot guard a range request).
std::string StrongETag(const webClient::Response& head) {
  const std::string tag = head.Header.Get("ETag");
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' ? tag : std::string();
}

// Whether a 206 answer carries exactly the rest of the kept body, from the same file. `unchecked`:
// no checksum will check the joined file, so only the kept strong entity tag, named again by the
// answer itself, tells that its bytes belong to the same version.
bool Continues(const PartialBody& kept, const webClient::Response& head, bool unchecked) {
  const auto range = ParseContentRange(head.Header.Get("Content-Range"));
  if (!range || range->first != kept.Have) return false;
  if (kept.Total >= 0 ? (range->length != kept.Total || range->last != kept.Total - 1)
                      : (range->length >= 0 && range->last != range->length - 1)) {
    return false;
  }
  // The server said it is the same file; where the answer names it, it must name the same.
  const std::string tag = head.Header.Get("ETag");
  if (unchecked && (kept.ETag.empty() || tag != kept.ETag)) return false;
  if (!tag.empty() && !kept.ETag.empty() && tag != kept.ETag) return false;
  if (const std::string date = head.Header.Get("Last-Modified");
      kept.ETag.empty() && !date.empty() && date != kept.LastModified) {
    return false;
  }
  return true;
}

class HttpDownloadService final : public downloader::Service {
 public:
  HttpDownloadService(webClient::ClientConfig conf, std::int64_t type)
      : client_(webClient::NewClientService(conf, type)),
        clientConf_(std::move(conf)),
        clientType_(type) {}

  Response Download(Config& config) override {
    ProgressReport progress(config.OnProgress);
    const Config original = config;
    bool continued = false;
    Attempt a = fetchDirect(config, progress, continued);
    if (a.resp.Failed()) return a.resp;
    Response verified = verify(config, a.partial);
    if (verified.Failed() && continued && verified.ErrorCode == kChecksumValidationFailed) {
      // Pieces of two versions of the file may have been joined: once more, from the start.
      config = original;
      config.Resume = false;
      progress.state.Received = 0;
      a = fetchDirect(config, progress, continued);
      if (a.resp.Failed()) return a.resp;
      verified = verify(config, a.partial);
    }
    return verified;
  }

 private:
  // The direct attempt: with Resume, a kept body is continued, and a body cut short is continued
  // at once as long as each exchange takes the file beyond the largest it has been in this attempt
  // (an answer that starts over from the beginning moves nothing on, however many bytes it
  // brought). `continued` tells whether any exchange continued a body.
  Attempt fetchDirect(Config& c, ProgressReport& progress, bool& continued) {
    continued = false;
    std::optional<PartialBody> kept;
    if (c.Resume) kept = FindPartialBody(c.DownloadLocation);
    std::int64_t most = 0;  // the largest the file in hand has been in this attempt
    if (kept) {
      progress.state.Received = kept->Have;
      progress.state.Total = kept->Total;
      most = kept->Have;
    }
    for (;;) {
      Attempt a = singleAttempt(c, progress, kept ? &*kept : nullptr);
      continued = continued || a.continued;
      if (!a.cutShort) return a;
      kept = FindPartialBody(c.DownloadLocation);
      if (!kept || kept->Have < most + kContinueAtOnce) return a;
      most = kept->Have;
    }
  }

  static Attempt Failure(Config& c, errors::Error err, const char* code) {
    Attempt a;
    a.resp.Error = std::move(err);
    a.resp.ErrorCode = code;
    a.resp.Destination = c.Destination();
    return a;
  }

  // A GET of c.URL with c's headers (and, continuing a kept body, a request for its rest that
  // holds only while the file is the one it came from); the redirect policy stops after 10
  // requests and sets the headers again on every redirected request, the credential ones only
  // while the chain stays at the first URL's origin (each request carries its own policy, so
  // concurrent attempts on the shared client never see each other's headers).
  static errors::Result<webClient::Request> buildRequest(const Config& c, const PartialBody* kept) {
    if (auto parsed = webClient::ParseURL(c.URL); !parsed) return errors::Fail(parsed.error());
    webClient::Request req;
    req.Method = "GET";
    req.URL = c.URL;
    for (const auto& [name, value] : c.Header) req.Header.Set(name, value);
    if (kept) {
      req.Header.Set("Range", textfmt::Sprintf("bytes=%d-", kept->Have));
      req.Header.Set("If-Range", kept->Validator());
    }
    req.CheckRedirect = [headers = c.Header](webClient::Request& next,
                                             std::span<const webClient::Request> via) {
      if (via.size() >= 10) return errors::Error::New("stopped after 10 redirects");
      // An endpoint's credentials are for its upstream, not for whatever host that sends it on to.
      const bool credentials = webClient::CredentialsFollow(via, next.URL);
      for (const auto& [name, value] : headers) {
        if (credentials || !webClient::IsCredentialHeader(name)) next.Header.Set(name, value);
      }
      return errors::Error{};
    };
    req.Cancel = c.GiveUp;
    return req;
  }

  // Called when the final answer's head arrives: decides where its body goes.
  errors::Result<io::Writer*> handleResponse(Config& c, Handling& h,
                                             const webClient::Response& head, bool checkProxy) {
    h.status = head.Status;
    if (checkProxy && kProxyFailureStatuses.contains(head.StatusCode)) {
      h.proxyFailure = true;
      return nullptr;
    }
    const bool rest = h.kept && head.StatusCode == 206;
    const bool unchecked = c.CheckSumType == checksum::NONE();
    if (h.kept && (head.StatusCode == 416 || (rest && !Continues(*h.kept, head, unchecked))))
      return errors::Fail(ErrStartOver());
    if (!rest && !kSuccessStatuses.contains(head.StatusCode)) {
      h.err = textfmt::Errorf("Failed to download. StatusCode %d", head.StatusCode);
      return nullptr;
    }
    if (auto err = platform::Env::Default()->CreateDirectories(c.DownloadLocation)) {
      h.err = LocalFault(err);
      return nullptr;
    }
    if (c.FileName.empty()) chooseFileName(c, head);
    if (rest) {
      h.path = h.kept->Path;
      h.continued = h.keepable = true;
      ++h.progress->state.Resumes;
      if (const auto range = ParseContentRange(head.Header.Get("Content-Range"));
          range && range->length >= 0) {
        h.progress->state.Total = range->length;
      }
    } else {
      if (h.kept) {
        // A whole answer: the file changed, or the server ignores ranges. The kept body goes.
        RemovePartial(h.kept->Path);
        h.progress->state.Received = 0;
      }
      h.path = c.DownloadLocation + platform::kPathSeparator + NewPartialName();
      h.progress->state.Total = head.ContentLength;
      if (c.Resume) h.keepable = keepState(c, h.path, head);
    }
    // The whole length the answer announces must fit before a byte is written.
    std::unique_ptr<WriteAccount> account;
    if (c.Budget) {
      auto opened = c.Budget->Open(rest ? h.kept->Have : 0, h.progress->state.Total);
      if (!opened) {
        h.err = opened.error();
        RemovePartial(h.path);
        return errors::Fail(h.err);  // ends the transfer: nothing of the body is read
      }
      account = std::move(*opened);
    }
    auto file =
        FileWriter::Create(h.path, rest, rest ? h.kept->Have : 0, h.progress, std::move(account));
    if (!file) {
      h.err = file.error();
      if (!rest) RemovePartial(h.path);
      return nullptr;
    }
    h.file = std::move(*file);
    return h.file.get();
  }

  // Saves what it takes to continue the body about to arrive at `path`; false when the answer
  // gives no way to tell that a later answer is the same file.
  static bool keepState(const Config& c, const std::string& path, const webClient::Response& head) {
    PartialBody state;
    state.Path = path;
    state.URL = c.URL;
    state.ETag = StrongETag(head);
    // A date guards a range only as well as the checksum checks the joined file: not at all
    // without one.
    if (c.CheckSumType != checksum::NONE()) state.LastModified = head.Header.Get("Last-Modified");
    state.Total = head.ContentLength;
    if (state.Validator().empty()) return false;
    return !SavePartialBody(state);
  }

  static void chooseFileName(Config& c, const webClient::Response& head) {
    std::string candidate = webClient::StripQuery(head.URL);
    if (const std::string cd = head.Header.Get("Content-Disposition"); !cd.empty()) {
      if (auto params = MediaTypeParams(cd); params && params->contains("filename"))
        candidate = params->at("filename");
    }
    // The upstream's name is outside input: the system must be able to store it under that very
    // name.
    const std::string given =
        c.KeepOriginalName ? LastPathElement(candidate) : Md5Hex(head.URL) + Extension(candidate);
    std::string name = platform::StorableFileName(given);
    // A name the volume cannot hold would fail only at the rename, after the whole body, and one
    // shaped like a temporary file would be swept away as a leftover: another is chosen now, before
    // a byte is written. "." and ".." name no file on any system, whatever spelling makes them
    // storable.
    if (given == "." || given == ".." || !SafeFileName(c.DownloadLocation, name)) {
      name = fallbackName(c, head);
    }
    c.FileName = std::move(name);
    // A placeholder remembered by an earlier failed attempt must not outlive the real name.
    ConfigAccess::SetGeneratedFileName(c, c.FileName);
  }

  // The first safe one of: the final URL's name, the requested URL's name (keeping the original
  // name), the checksum value; the digest of the final URL, which always is.
  static std::string fallbackName(const Config& c, const webClient::Response& head) {
    if (c.KeepOriginalName) {
      for (const std::string& name :
           {FileNameForURL(head.URL), FileNameForURL(c.URL), c.CheckSum}) {
        if (SafeFileName(c.DownloadLocation, name)) return name;
      }
    }
    return Md5Hex(head.URL);
  }

  Attempt singleAttempt(Config& c, ProgressReport& progress, const PartialBody* kept) {
    // A download given up asks nothing more: not the rest of a cut body, not the file again.
    if (c.GiveUp) {
      if (auto err = c.GiveUp()) return Failure(c, err, kRequestExecutionFailed);
    }
    auto req = buildRequest(c, kept);
    if (!req) return Failure(c, req.error(), kRequestCreationFailed);
    (void)client_->Create();
    Handling h;
    h.kept = kept;
    h.progress = &progress;
    req->OnResponse = [&](const webClient::Response& head) {
      return handleResponse(c, h, head, true);
    };
    auto resp = client_->Do(*req);
    if (!resp && resp.error().Is(ErrStartOver())) return startOver(c, progress, kept);
    if (!resp && h.file) return copyFailure(c, h, resp.error());

    // Once the final answer's head is in, its status decides; a later failure of a dropped body
    // does not matter.
    const bool transportError = !resp && h.status.empty();
    const bool proxyFailure =
        h.proxyFailure || (transportError && resp.error().Is(webClient::ErrProxyConnect()));
    if (proxyFailure) {
      const errors::Error err =
          transportError ? resp.error() : textfmt::Errorf("proxy failure status: %s", h.status);
      if (clientConf_.ProxySetting.IP.empty())
        return Failure(c, err, kWithoutProxyRequestExecutionFailed);
      auto bare = directClient();
      (void)bare->Create();
      auto again = buildRequest(c, kept);
      if (!again) return Failure(c, again.error(), kWithoutProxyRequestExecutionFailed);
      h = Handling{};
      h.kept = kept;
      h.progress = &progress;
      again->OnResponse = [&](const webClient::Response& head) {
        return handleResponse(c, h, head, false);
      };
      resp = bare->Do(*again);
      if (!resp && resp.error().Is(ErrStartOver())) return startOver(c, progress, kept);
      if (!resp && h.file) return copyFailure(c, h, resp.error());
      if (!resp && h.status.empty())
        return Failure(c, resp.error(), kWithoutProxyRequestExecutionFailed);
    } else if (transportError) {
      return Failure(c, resp.error(), kRequestExecutionFailed);
    }

    if (h.err) return Failure(c, h.err, kHandleResponseFailed);
    Attempt ok;
    if (h.file) {
      if (auto err = h.file->Close()) return copyFailure(c, h, err);
      ok.partial = h.path;
      ok.continued = h.continued;
    }
    ok.resp.Destination = c.Destination();
    return ok;
  }

  // The kept body cannot be continued: it goes, and the file is asked for whole.
  Attempt startOver(Config& c, ProgressReport& progress, const PartialBody* kept) {
    if (kept) RemovePartial(kept->Path);
    progress.state.Received = 0;
    return singleAttempt(c, progress, nullptr);
  }

  // The body stopped early. What arrived is kept when its state is saved and every byte reached the
  // file; otherwise only this attempt's own file goes (a hosted file of the same name stays).
  Attempt copyFailure(Config& c, Handling& h, const errors::Error& err) {
    const std::int64_t gained = h.file->Written();
    (void)h.file->Close();
    Attempt a = Failure(c, err, kHandleResponseFailed);
    if (IsBodyRefused(err)) {
      // A body past its bound is a verdict: nothing of it is kept to be continued.
      RemovePartial(h.path);
      a.continued = h.continued;
      return a;
    }
    if (h.keepable && !h.file->Failed() && gained > 0) {
      a.cutShort = true;
      a.continued = h.continued;
      return a;
    }
    if (!h.keepable || h.file->Failed()) RemovePartial(h.path);
    a.continued = h.continued;
    return a;
  }

  // A client of the same kind without any proxy, for one retry after a proxy failure.
  std::shared_ptr<webClient::HTTPClientService> directClient() const {
    webClient::ClientConfig bare;
    bare.MaxIdleConns = clientConf_.MaxIdleConns;
    bare.MaxIdleConnsPerHost = clientConf_.MaxIdleConnsPerHost;
    bare.IdleConnTimeoutMinute = clientConf_.IdleConnTimeoutMinute;
    bare.TimeoutMinute = clientConf_.TimeoutMinute;
    bare.StallTimeoutSecond = clientConf_.StallTimeoutSecond;
    bare.ReceiveCap = clientConf_.ReceiveCap;
    bare.DialTimeoutSecond = clientConf_.DialTimeoutSecond;
    bare.DialKeepAliveSecond = clientConf_.DialKeepAliveSecond;
    bare.TLSHandshakeTimeoutSecond = clientConf_.TLSHandshakeTimeoutSecond;
    bare.ExpectContinueTimeoutSecond = clientConf_.ExpectContinueTimeoutSecond;
    bare.ValidateSSLCertificate = clientConf_.ValidateSSLCertificate;
    // Going around a proxy never widens the addresses the client may reach.
    bare.AllowLocalUpstreams = clientConf_.AllowLocalUpstreams;
    bare.LocalUpstreamCheck = clientConf_.LocalUpstreamCheck;
    bare.AllowedUpstreamHosts = clientConf_.AllowedUpstreamHosts;
    return webClient::NewDirectClientService(
        bare, clientType_ == webClient::kTLSClientType ? webClient::kTLSClientType : 0);
  }

  static Response Fail(Config& c, errors::Error err, const char* code) {
    Response r;
    r.Error = std::move(err);
    r.ErrorCode = code;
    r.Destination = c.Destination();
    return r;
  }

  // Verifies the body written to `partial` and gives it its own name; the temporary file is gone
  // either way.
  Response verify(Config& c, const std::string& partial) {
    struct Discard {
      std::string path;
      ~Discard() { RemovePartial(path); }
    } discard{partial};
    auto svc = checksum::ServiceFor(c.CheckSumType);
    if (!svc)
      return Fail(c, errors::Error::New("ErrUnsupportedChecksumType"),
                  kChecksumServiceCreationFailed);
    std::string expected = c.CheckSum;
    if (expected.empty() && c.CheckSumType != checksum::NONE()) {
      Config sum;
      sum.URL = textfmt::Sprintf("%s.%s", c.URL, c.CheckSumType.Name);
      sum.DownloadLocation = c.DownloadLocation;
      sum.KeepOriginalName = c.KeepOriginalName;
      sum.CheckSumType = c.CheckSumType;
      ProgressReport quiet(sum.OnProgress);
      Attempt a = singleAttempt(sum, quiet, nullptr);
      if (a.resp.Failed()) return a.resp;
      // The checksum file is kept under its own name beside the package.
      const std::string sumPath = platform::JoinPath(sum.DownloadLocation, sum.FileName);
      if (auto err = Rename(a.partial, sumPath))
        return Fail(c, LocalFault(err), kFileReadingFailed);
      auto text = ReadWholeFile(sumPath);
      if (!text) return Fail(c, text.error(), kFileReadingFailed);
      expected = *text;
    }
    const std::string final = platform::FromFsPath(
        platform::ToFsPath(platform::JoinPath(c.DownloadLocation, c.FileName)).lexically_normal());
    const std::string path = partial.empty() ? final : partial;
    auto reader = FileReader::Open(path);
    if (!reader) return Fail(c, reader.error(), kFileReadingFailed);
    auto [ok, err] = svc->Validate(**reader, expected);
    // The file could not be read back: the machine failed, not the bytes.
    if (const errors::Error read = (*reader)->Failure()) return Fail(c, read, kFileReadingFailed);
    reader->reset();
    if (err || !ok) {
      Response r = Fail(c, err ? err : errors::Error::New("Checksum validation failed"),
                        kChecksumValidationFailed);
      const auto size = platform::Env::Default()->FileSize(path);
      r.Size = size ? static_cast<std::int64_t>(*size) : 0;
      return r;
    }
    // The bytes reach the disk before the name that hosts them, and the name before the caller
    // records it: a power cut leaves either the old state or a whole file, never a record of a
    // short one.
    if (!partial.empty() && partial != final) {
      if (auto err = platform::FlushFile(partial))
        return Fail(c, LocalFault(err), kHandleResponseFailed);
    }
    // One step from the temporary name to the package's own: a reader of the file it replaces
    // keeps reading the bytes it opened.
    if (auto err = Rename(partial, final)) return Fail(c, LocalFault(err), kHandleResponseFailed);
    discard.path.clear();
    if (auto err = platform::FlushFolder(c.DownloadLocation))
      return Fail(c, LocalFault(err), kHandleResponseFailed);
    if (!partial.empty()) {
      (void)platform::Env::Default()->RemovePathIfExists(
          PartialStatePath(partial));  // the state of a kept body, if any
    }
    Response r;
    r.Destination = c.Destination();
    return r;
  }

  static errors::Error Rename(const std::string& from, const std::string& to) {
    if (from.empty() || from == to) return {};
    // One step, also over a hosted file that is being sent: its name never stands for no file.
    return platform::RenameOver(from, to);
  }

  std::shared_ptr<webClient::HTTPClientService> client_;
  const webClient::ClientConfig clientConf_;
  const std::int64_t clientType_;
};

}  // namespace

std::shared_ptr<downloader::Service> New(webClient::ClientConfig clientConf,
                                         std::int64_t clientType) {
  return std::make_shared<HttpDownloadService>(std::move(clientConf), clientType);
}

webClient::ClientConfig PackageDownloadClientConfig() {
  webClient::ClientConfig c;
  c.MaxIdleConns = 100;
  c.MaxIdleConnsPerHost = 10;
  c.IdleConnTimeoutMinute = 1;
  // A package over a slow link may take hours: a fetch fails when it stops moving, never for the
  // time it takes.
  c.TimeoutMinute = 0;
  c.TimeoutMillisecond = 0;
  c.StallTimeoutSecond = kStallTimeoutSecond;
  c.DialTimeoutSecond = 100;
  c.DialKeepAliveSecond = 100;
  c.TLSHandshakeTimeoutSecond = 100;
  c.ExpectContinueTimeoutSecond = 100;
  c.UseIEProxy = false;
  c.ValidateSSLCertificate = true;
  return c;
}

}  // namespace http
}  // namespace downloader
