/*
 * Describes the catalogue table as data: each index pairs a name with a function that reads its
 * key from a record. Table::New runs Validate before it builds a table, and the table then works
 * on its own copy of the schema. Records are kept in one tree ordered by FileLocation; the other
 * indexes act only as rules, refusing a record whose key is empty where AllowMissing is false.
 */
#include "cache/schema.h"

#include <set>

#include "textfmt/textfmt.h"

namespace cache {

namespace {

using gateway::PackageDetails;

// Key of a text index over a field that is not text: the same for every record.
constexpr std::string_view kConstantKey = "<non-text>";

std::string_view constantKey(const PackageDetails&) { return kConstantKey; }

// The lambda captures nothing, so it converts to the plain function pointer in IndexSchema. The
// view it returns points into the record and must not outlive it.
#define TEXT_KEY(field) [](const PackageDetails& p) -> std::string_view { return p.field; }

TableSchema buildPackageSchema() {
  TableSchema s;
  s.Name = std::string(kPackageTable);
  // The two flags are Unique, then AllowMissing: an empty ErrorCode is accepted, while an empty
  // Checksum fails the insert with "missing value for index 'Checksum'".
  s.Indexes = {
      {"id", "FileLocation", true, false, TEXT_KEY(FileLocation)},
      {"hash_algorithm", "HashAlgorithm", false, true, TEXT_KEY(HashAlgorithm)},
      {"requested_url", "RequestedURL", false, true, TEXT_KEY(RequestedURL)},
      {"filename", "Filename", false, true, TEXT_KEY(Filename)},
      {"file_size_in_bytes", "FileSizeInBytes", false, true, constantKey},
      {"Checksum", "Checksum", false, false, TEXT_KEY(Checksum)},
      {"download_time_stamp_utc", "DownloadTimeStampUTC", false, true, constantKey},
      {"last_accessed_time_stamp_utc", "LastAccessedTimeStampUTC", false, true, constantKey},
      {"download_retry_count", "DownloadRetryCount", false, true, constantKey},
      {"serve_count", "ServeCount", false, true, constantKey},
      {"deleted", "Deleted", false, true, constantKey},
      {"error_code", "ErrorCode", false, true, TEXT_KEY(ErrorCode)},
      {"error_message", "ErrorMessage", false, true, TEXT_KEY(ErrorMessage)},
      {"http_status", "HTTPStatus", false, true, constantKey},
      {"headers", "Headers", false, true, TEXT_KEY(Headers)},
      {"download_path", "DownloadPath", false, false, TEXT_KEY(DownloadPath)},
  };
  return s;
}

#undef TEXT_KEY

}  // namespace

// Stops at the first fault, so one error is reported even when several rules are broken.
errors::Error TableSchema::Validate() const {
  if (Name.empty()) return errors::Error::New("missing table name");
  if (Indexes.empty()) return textfmt::Errorf("missing table indexes for '%s'", Name);
  std::set<std::string> seen;
  for (const auto& idx : Indexes) {
    if (idx.Name.empty()) return textfmt::Errorf("missing index name in table '%s'", Name);
    if (!seen.insert(idx.Name).second)
      return textfmt::Errorf("duplicate index name '%s'", idx.Name);
    if (idx.Key == nullptr) return textfmt::Errorf("index '%s' has no key", idx.Name);
  }
  const IndexSchema* id = Index(kPrimaryIndex);
  if (id == nullptr) return errors::Error::New("must have id index");
  if (!id->Unique) return errors::Error::New("id index must be unique");
  if (id->AllowMissing) return errors::Error::New("id index must not allow missing");
  return {};
}

// The pointer leads into Indexes, so it is valid only while that vector is unchanged; null means
// no such name.
const IndexSchema* TableSchema::Index(std::string_view name) const {
  for (const auto& idx : Indexes) {
    if (idx.Name == name) return &idx;
  }
  return nullptr;
}

const TableSchema& PackageDetailsSchema() {
  static const TableSchema schema = buildPackageSchema();
  return schema;
}

}  // namespace cache
