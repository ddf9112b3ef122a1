#include "downloader/downloader.h"

#include <chrono>

#include "downloader/partial_body.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "uuid/uuid.h"
#include "webClient/url.h"

namespace downloader {

namespace {
constexpr std::string_view kPartialEnd = ".partial";
constexpr std::size_t kUUIDLength = 36;
}  // namespace

const errors::Error& ErrBodyTooLarge() {
  static const errors::Error e = errors::Error::New("the body is larger than a package may be");
  return e;
}

const errors::Error& ErrNoDiskSpace() {
  static const errors::Error e = errors::Error::New("the download volume has no room for the body");
  return e;
}

bool IsBodyRefused(const errors::Error& err) {
  return err && (err.Is(ErrBodyTooLarge()) || err.Is(ErrNoDiskSpace()));
}

namespace {

// Told apart by its type, wherever it sits in a chain of causes; reads as its cause.
class LocalFaultValue final : public errors::ErrorValue {
 public:
  explicit LocalFaultValue(errors::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  std::string Format(char verb, bool plus) const override { return cause_.Format(verb, plus); }
  const errors::Error* Cause() const override { return &cause_; }

 private:
  errors::Error cause_;
};

}  // namespace

errors::Error LocalFault(errors::Error cause) {
  if (!cause || IsLocalFault(cause)) return cause;
  return errors::Error(std::make_shared<LocalFaultValue>(std::move(cause)));
}

bool IsLocalFault(const errors::Error& err) {
  for (errors::Error e = err; e; e = e.Unwrap()) {
    if (e.As<LocalFaultValue>() || e == ErrNoDiskSpace()) return true;
  }
  return false;
}

std::string NewPartialName() {
  return "." + uuid::NewRandomUUID().value() + std::string(kPartialEnd);
}

std::string LastPathElement(std::string s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  const auto sep = s.find_last_of("/\\");
  return sep == std::string::npos ? s : s.substr(sep + 1);
}

std::string FileNameForURL(const std::string& url) {
  // The query goes first, so a slash inside it is not taken for a separator: "h/a.zip?p=x/y" gives
  // "a.zip", not "y".
  return platform::StorableFileName(LastPathElement(webClient::StripQuery(url)));
}

bool SafeFileName(const std::string& dir, std::string_view name) {
  return platform::FileNameFits(dir, name) && !IsPartialName(name) && !IsPartialStateName(name);
}

bool IsPartialName(std::string_view name) {
  if (name.size() != 1 + kUUIDLength + kPartialEnd.size() || name.front() != '.' ||
      !name.ends_with(kPartialEnd))
    return false;
  const std::string_view id = name.substr(1, kUUIDLength);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Config::GenerateFileName() {
  if (!generatedFileName.empty()) return generatedFileName;
  if (!FileName.empty()) {
    generatedFileName = FileName;
  } else if (!KeepOriginalName) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    generatedFileName =
        textfmt::Sprintf("platform%v%s", static_cast<long long>(now.count()), FileName);
  } else {
    generatedFileName = ".";  // the name will come with the response
  }
  return generatedFileName;
}

std::string Config::Destination() {
  return DownloadLocation + platform::kPathSeparator + GenerateFileName();
}

void FormatValue(textfmt::State& st, const Response& r) {
  textfmt::WriteRecord(st, "Error", r.Error, "ErrorCode", r.ErrorCode, "Destination", r.Destination,
                       "Size", r.Size, "StatusCode", r.StatusCode);
}

}  // namespace downloader
