#include "utils/layout.h"

#include <algorithm>
#include <vector>

#include "checksum/digest.h"
#include "downloader/downloader.h"
#include "downloader/partial_body.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "runtime/util/ascii.h"

namespace utils {
namespace {

bool EndsWithName(std::string_view path, std::string_view name) {
  if (path == name) return true;
  if (path.size() <= name.size()) return false;
  const char sep = path[path.size() - name.size() - 1];
  return path.compare(path.size() - name.size(), name.size(), name) == 0 &&
         (sep == '/' || sep == '\\');
}

// The package folder, with room for a file name after it: one allocation for a whole location.
std::string PackageDirWithRoom(std::string_view downloadPath, std::string_view checksumType,
                               std::string_view checksum, std::size_t room) {
  std::string dir;
  dir.reserve(downloadPath.size() + checksumType.size() + checksum.size() + 3 + room);
  dir.append(downloadPath);
  platform::AppendPath(dir, checksumType);
  platform::AppendPath(dir, checksum);
  return dir;
}

}  // namespace

bool IsChecksumTypeDir(std::string_view name) {
  return name == "MD5" || name == "SHA1" || name == "SHA256" || name == "NONE";
}

bool SafeDirName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, and
    // non-ASCII names would be refused as control characters.
    return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20;
  });
}

void ForEachPackageFolder(
    platform::Env& env, const std::string& downloadPath,
    const std::function<void(const std::string& type, const std::string& checksum)>& visit) {
  auto types = env.ListDir(downloadPath);
  if (!types) return;
  for (const auto& type : *types) {
    if (!IsChecksumTypeDir(type)) continue;
    const std::string typeDir = platform::JoinPath(downloadPath, type);
    if (env.IsLink(typeDir)) continue;
    auto sums = env.ListDir(typeDir);
    if (!sums) continue;
    for (const auto& sum : *sums) {
      if (SafeDirName(sum) && !env.IsLink(platform::JoinPath(typeDir, sum))) visit(type, sum);
    }
  }
}

const errors::Error& ErrLinkedPath() { return platform::ErrLinkRefused(); }

errors::Error RefuseLinks(platform::Env& env, const std::string& downloadPath,
                          const std::string& path) {
  const auto isSep = [](char c) { return c == '/' || c == platform::kPathSeparator; };
  const auto fold = [](std::string s) {
    return platform::kPathsIgnoreCase ? util::ToLower(std::move(s)) : s;
  };
  std::string root = downloadPath;
  while (root.size() > 1 && isSep(root.back())) root.pop_back();
  // The points at which a name of the path ends, from the deepest up.
  std::vector<std::size_t> ends;
  std::size_t end = path.size();
  while (end > 0 && isSep(path[end - 1])) --end;
  const bool below = !root.empty() && path.size() > root.size() && isSep(path[root.size()]) &&
                     fold(path.substr(0, root.size())) == fold(root);
  const std::size_t stop = below ? root.size() : 0;
  while (end > stop && (below || ends.size() < 3)) {
    ends.push_back(end);
    std::size_t sep = end;
    while (sep > stop && !isSep(path[sep - 1])) --sep;
    if (sep <= stop) break;
    end = sep - 1;
    while (end > stop && isSep(path[end - 1])) --end;
  }
  for (const std::size_t e : ends) {
    const std::string name = path.substr(0, e);
    if (env.IsLink(name))
      return errors::Error::Wrap(name + " is a link inside the download folder", ErrLinkedPath());
  }
  return {};
}

std::string PackageDir(const std::string& downloadPath, const std::string& checksumType,
                       const std::string& checksum) {
  return PackageDirWithRoom(downloadPath, checksumType, checksum, 0);
}

std::string PackageKeyPrefix(const std::string& downloadPath, const std::string& checksumType,
                             const std::string& checksum) {
  std::string prefix = PackageDirWithRoom(downloadPath, checksumType, checksum, 1);
  prefix += platform::kPathSeparator;
  return prefix;
}

std::string RequestLocation(const std::string& downloadPath, const std::string& url,
                            const std::string& checksum, const std::string& checksumType) {
  // Every record written for a request (in progress, downloaded, blacklisted) is keyed by this
  // location, whatever name the upstream gives the file: a later request for the same URL then
  // finds the package's latest state. For an ordinary URL the key is the file's path, as in every
  // database written so far.
  const auto slash = url.rfind('/');
  const std::string_view piece =
      slash == std::string::npos ? std::string_view(url) : std::string_view(url).substr(slash + 1);
  std::string escaped;
  std::string_view name = piece;
  if (piece.empty() || piece == "." || piece == "..") {
    name = piece.empty() ? "%2F" : (piece == "." ? "%2E" : "%2E%2E");
  } else if (piece.find('\\') != std::string_view::npos) {
    for (char c : piece) {
      if (c == '\\') {
        escaped += "%5C";
      } else {
        escaped += c;
      }
    }
    name = escaped;
  }
  std::string location = PackageDirWithRoom(downloadPath, checksumType, checksum, name.size() + 1);
  platform::AppendPath(location, name);
  return location;
}

std::string URLLocation(const std::string& downloadPath, const std::string& url,
                        const std::string& checksum, const std::string& checksumType) {
  auto digest = checksum::digest::HexDigest(checksum::digest::Algorithm::kSHA256, url);
  if (!digest) return {};
  std::string location = RequestLocation(downloadPath, url, checksum, checksumType);
  platform::AppendPath(location, *digest);
  return location;
}

std::string PackageFilePath(const gateway::PackageDetails& pkg) {
  return PackageFilePath(pkg.FileLocation, pkg.Filename, pkg.DownloadPath, pkg.HashAlgorithm,
                         pkg.Checksum);
}

std::string PackageFilePath(std::string_view fileLocation, std::string_view filename,
                            std::string_view downloadPath, std::string_view checksumType,
                            std::string_view checksum) {
  if (filename.empty() || EndsWithName(fileLocation, filename)) return std::string(fileLocation);
  std::string file = PackageDirWithRoom(downloadPath, checksumType, checksum, filename.size() + 1);
  platform::AppendPath(file, filename);
  return file;
}

bool IsTemporaryName(std::string_view fileName) {
  return downloader::IsPartialName(fileName) || downloader::IsPartialStateName(fileName);
}

// Joined with "/" on every platform, since the result is compared and not opened. An empty name
// leaves the final slash, as in "MD5/abc/".
std::string PackagePlace(std::string type, const std::string& checksum, const std::string& name) {
  std::string key = type.append("/").append(checksum).append("/").append(name);
  return platform::kPathsIgnoreCase ? util::ToLower(std::move(key)) : key;
}

std::string FilePlace(const gateway::PackageDetails& pkg) {
  const std::string file = PackageFilePath(pkg);
  const auto sep = file.find_last_of("/\\");
  return PackagePlace(pkg.HashAlgorithm, pkg.Checksum,
                      sep == std::string::npos ? file : file.substr(sep + 1));
}

std::string FileURLPath(std::string_view location) {
  std::string out(kFileRoute);
  out += location;
  return out;
}

std::string LocationOfFileURLPath(std::string_view requestPath) {
  std::string rest(requestPath);
  if (const auto at = rest.find(kFileRoute); at != std::string::npos)
    rest.erase(at, kFileRoute.size());
  return rest;
}

}  // namespace utils
