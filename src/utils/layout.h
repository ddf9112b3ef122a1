// Where packages live in the download folder, in one place: every part that writes, finds, sweeps
// or serves a package file asks here.
//
//   <download path>/<checksum type>/<checksum>/<file name>
//
// A package's catalogue record is keyed by the location its request derives from the URL; the file
// itself has the record's file name in the package folder. Downloads in flight write temporary
// files next to it. Endpoints fetch a file at "/file/" followed by its location.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "gateway/package_details.h"
#include "platform/env.h"

namespace utils {

// The folders below the download path that hold packages, one per checksum type; anything else
// there is not the gateway's.
bool IsChecksumTypeDir(std::string_view name);

// A checksum value or type name names exactly one folder below the download path: never a parent,
// a drive or a path of its own.
bool SafeDirName(std::string_view s);

// Calls `visit` with the checksum type and value of every package folder below the download path:
// only those in the folders of checksum types, since whatever else lies there is not the gateway's,
// and never one reached through a link (a type or package folder that is a link is passed over).
void ForEachPackageFolder(
    platform::Env& env, const std::string& downloadPath,
    const std::function<void(const std::string& type, const std::string& checksum)>& visit);

// The error kind of a path refused by RefuseLinks (platform::ErrLinkRefused, as the opening of a
// file through a link is refused).
const errors::Error& ErrLinkedPath();

// Refuses a path below the download folder that goes through a link: the download folder is the
// gateway's, so a package folder or file that is a symbolic link or a Windows reparse point is
// neither read nor emptied, wherever it leads. Looked at are `path` and every folder between
// `downloadPath` and it; for a path not spelled below `downloadPath` (a record written under
// another spelling of the folder), the file, its package folder and its type folder. The download
// folder itself may be a link: the site chose it. A name that does not exist is no link.
errors::Error RefuseLinks(platform::Env& env, const std::string& downloadPath,
                          const std::string& path);

// The package folder of a checksum: download path, checksum type name, checksum value.
std::string PackageDir(const std::string& downloadPath, const std::string& checksumType,
                       const std::string& checksum);

// What every catalogue key of a content's records starts with: its package folder and a separator.
std::string PackageKeyPrefix(const std::string& downloadPath, const std::string& checksumType,
                             const std::string& checksum);

// The catalogue key of a request: the last piece of the URL (after its last "/", query included)
// in the package folder. A backslash and the names "", "." and ".." are percent-encoded, so the key
// never points at or above the package folder.
std::string RequestLocation(const std::string& downloadPath, const std::string& url,
                            const std::string& checksum, const std::string& checksumType);

// The catalogue key of a request whose URL shares RequestLocation with another URL's record (two
// hosts serving the same path, any URL ending in the same name): RequestLocation, a separator and
// the SHA-256 of the whole URL. RequestLocation never gives a key with a separator after the file
// name, so the two kinds never meet, and the records of a content stay under PackageKeyPrefix.
// Empty when the digest cannot be made.
std::string URLLocation(const std::string& downloadPath, const std::string& url,
                        const std::string& checksum, const std::string& checksumType);

// The file a record stands for: its key when the key ends with the record's file name (every
// ordinary URL, and every record written before file names were kept), otherwise the file name in
// the package folder (a query string, a redirect, a content-disposition name).
std::string PackageFilePath(const gateway::PackageDetails& pkg);
// The same from the record's key and parts.
std::string PackageFilePath(std::string_view fileLocation, std::string_view filename,
                            std::string_view downloadPath, std::string_view checksumType,
                            std::string_view checksum);

// A temporary file of a download in flight, or the state kept beside one (the downloader names
// them).
bool IsTemporaryName(std::string_view fileName);

// A file's place below the download folder (type, checksum, name), whatever spelling of the folder
// a record was written with; letter case is ignored where the file system ignores it. An empty
// name gives the place of the package folder.
std::string PackagePlace(std::string type, const std::string& checksum,
                         const std::string& name = "");

// The place of the file a record stands for (PackagePlace of its type, checksum and file name).
std::string FilePlace(const gateway::PackageDetails& pkg);

// The path endpoints fetch a stored file at, and back: "/file/" + location, not yet URL-escaped;
// the location of a decoded request path (the first "/file/" removed, not yet cleaned).
inline constexpr std::string_view kFileRoute = "/file/";
std::string FileURLPath(std::string_view location);
std::string LocationOfFileURLPath(std::string_view requestPath);

}  // namespace utils
