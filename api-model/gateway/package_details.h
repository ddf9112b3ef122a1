// The package record: one per file location, the row of the catalogue and of the database table
// "package_details", and the element of the statistics reply.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // The file's last-modified time when its bytes were last verified against the checksum; a file
  // whose time differs since is not served. Zero: not noted yet (a record written before it was
  // kept), and the file is checked by its size until its next verification notes it.
  util::Time VerifiedFileTimeUTC = util::kZeroTime;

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

// Whether a request header's value is a credential (authorization, cookies, tokens, keys), which
// is kept for resuming the download but never written to a log record nor sent to another origin
// (the HTTP client's webClient::IsCredentialHeader).
bool IsCredentialHeader(std::string_view name);
// The stored headers text (a JSON object of names to lists of values) with every credential value
// replaced by "<redacted>"; a text that does not parse is replaced whole.
std::string RedactedHeaders(const std::string& headersText);
// What a record keeps of its stored headers text once its fetch has ended, and what is shown
// outside the process: no credential header, and the URLs in the other values (the gateway's own
// "url" header among them) with their password and query values redacted; in the same form (a
// JSON object, keys in ascending order, no white space). The empty text stays empty, one that
// does not parse becomes empty.
std::string SettledHeaders(const std::string& headersText);

// Records produced on demand, for a list too large to hold whole (the catalogue keeps its
// records in a compact form and produces them a batch at a time).
class PackageSource {
 public:
  virtual ~PackageSource() = default;
  virtual std::size_t size() const = 0;
  // The i-th record; the reference stays valid until the next call.
  virtual const PackageDetails& at(std::size_t i) const = 0;
};

// A read-only list of package records: held in a vector, or produced by a source (so that writing
// the whole catalogue does not copy it first). A record read from a list is to be used before the
// next one is read. A list written out in braces is kept by the list itself.
class PackageList {
 public:
  PackageList(const std::vector<PackageDetails>& v)
      : size_(v.size()), held_(v.data()) {}             // NOLINT: a view
  PackageList(std::initializer_list<PackageDetails> l)  // NOLINT
      : owned_(std::make_shared<const std::vector<PackageDetails>>(l)),
        size_(owned_->size()),
        held_(owned_->data()) {}
  PackageList(const PackageSource& src) : size_(src.size()), source_(&src) {}  // NOLINT: a view
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const PackageDetails& operator[](std::size_t i) const {
    return held_ ? held_[i] : source_->at(i);
  }

 private:
  std::shared_ptr<const std::vector<PackageDetails>> owned_;
  std::size_t size_;
  const PackageDetails* held_ = nullptr;
  const PackageSource* source_ = nullptr;
};

// A package list in log records and error texts: its length and its first few keys, never the
// records themselves (a sync failure would otherwise put the whole catalogue in one line).
struct PackageListSummary {
  PackageList pkgs;
};

// The record's text form, with RedactedHeaders in place of the stored headers.
void FormatValue(textfmt::State& st, const PackageDetails& p);
void FormatValue(textfmt::State& st, const PackageListSummary& l);
void FormatValue(textfmt::State& st, const PackageStatus& s);
void FormatValue(textfmt::State& st, const Transaction& t);

}  // namespace gateway
