#include "utils/layout.h"

#include <algorithm>

#include "downloader/downloader.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "runtime/util/ascii.h"

namespace utils {
namespace {

bool EndsWithName(const std::string& path, const std::string& name) {
  if (path == name) return true;
  if (path.size() <= name.size()) return false;
  const char sep = path[path.size() - name.size() - 1];
  return path.compare(path.size() - name.size(), name.size(), name) == 0 && (sep == '/' || sep == '\\');
}

}  // namespace

bool IsChecksumTypeDir(std::string_view name) {
  return name == "MD5" || name == "SHA1" || name == "SHA256" || name == "NONE";
}

bool SafeDirName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20;
  });
}

std::string PackageDir(const std::string& downloadPath, const std::string& checksumType, const std::string& checksum) {
  return platform::JoinPath(platform::JoinPath(downloadPath, checksumType), checksum);
}

std::string RequestLocation(const std::string& downloadPath, const std::string& url, const std::string& checksum,
                            const std::string& checksumType) {
  // Every record written for a request (in progress, downloaded, blacklisted) is keyed by this
  // location, whatever name the upstream gives the file: a later request for the same URL then
  // finds the package's latest state. For an ordinary URL the key is the file's path, as in every
  // database written so far.
  const auto slash = url.rfind('/');
  const std::string_view piece = slash == std::string::npos ? std::string_view(url) : std::string_view(url).substr(slash + 1);
  std::string safe;
  for (char c : piece) {
    if (c == '\\') {
      safe += "%5C";
    } else {
      safe += c;
    }
  }
  if (safe.empty()) safe = "%2F";
  if (safe == ".") safe = "%2E";
  if (safe == "..") safe = "%2E%2E";
  return platform::JoinPath(PackageDir(downloadPath, checksumType, checksum), safe);
}

std::string PackageFilePath(const gateway::PackageDetails& pkg) {
  if (pkg.Filename.empty() || EndsWithName(pkg.FileLocation, pkg.Filename)) return pkg.FileLocation;
  return platform::JoinPath(PackageDir(pkg.DownloadPath, pkg.HashAlgorithm, pkg.Checksum), pkg.Filename);
}

bool IsTemporaryName(std::string_view fileName) { return downloader::IsPartialName(fileName); }

std::string PackagePlace(std::string type, const std::string& checksum, const std::string& name) {
  std::string key = type.append("/").append(checksum).append("/").append(name);
  return platform::kPathsIgnoreCase ? util::ToLower(std::move(key)) : key;
}

std::string FileURLPath(std::string_view location) {
  std::string out(kFileRoute);
  out += location;
  return out;
}

std::string LocationOfFileURLPath(std::string_view requestPath) {
  std::string rest(requestPath);
  if (const auto at = rest.find(kFileRoute); at != std::string::npos) rest.erase(at, kFileRoute.size());
  return rest;
}

}  // namespace utils
