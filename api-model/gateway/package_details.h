// The package record: one per file location, the row of the catalogue and of the database table
// "package_details", and the element of the statistics reply.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"
#include "runtime/util/timeutil.h"
#include "textfmt/textfmt.h"

namespace gateway {

inline constexpr std::string_view kStatusDownloading = "Downloading";
inline constexpr std::string_view kStatusDownloaded = "Downloaded";
inline constexpr std::string_view kStatusBlacklisted = "Blacklisted";
inline constexpr std::string_view kStatusDoesNotExists = "DoesNotExists";

struct PackageDetails {
  std::string Checksum;
  std::string HashAlgorithm;
  std::string RequestedURL;
  std::string Filename;
  std::int64_t FileSizeInBytes = 0;
  std::string FileLocation;
  util::Time DownloadTimeStampUTC = util::kZeroTime;
  util::Time LastAccessedTimeStampUTC = util::kZeroTime;
  std::string Status;
  std::int64_t DownloadRetryCount = 0;
  std::int64_t ServeCount = 0;
  bool Deleted = false;
  std::string ErrorCode;
  std::int64_t HTTPStatus = 0;
  std::string ErrorMessage;
  std::string Headers;
  std::string DownloadPath;

  friend bool operator==(const PackageDetails&, const PackageDetails&) = default;
};

// Passed with catalogue writes; callers put the package's checksum in it.
struct Transaction {
  std::string TransactionID;
};

// The JSON body of every reply of the download service.
struct PackageStatus {
  std::string Status;
  std::int64_t Code = 0;
  std::string Message;
};

// JSON forms: keys left out when empty (times always written, RFC 3339 UTC).
std::string ToJSON(const PackageDetails& p);
errors::Result<PackageDetails> PackageDetailsFromJSON(std::string_view json);
std::string ToJSON(const PackageStatus& s);
std::string ToJSON(const Transaction& t);

void FormatValue(textfmt::State& st, const PackageDetails& p);
void FormatValue(textfmt::State& st, const PackageStatus& s);
void FormatValue(textfmt::State& st, const Transaction& t);

}  // namespace gateway
