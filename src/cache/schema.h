// The schema of the in-memory table "package_details": its indexes and the rules they put on a
// stored record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "gateway/package_details.h"

namespace cache {

inline constexpr std::string_view kPackageTable = "package_details";
inline constexpr std::string_view kPrimaryIndex = "id";

// One index, built from one field of the record.
struct IndexSchema {
  std::string Name;
  std::string Field;
  bool Unique = false;
  // Whether a record may lack a value for this index (an empty text).
  bool AllowMissing = true;
  // The record's key in this index; empty when the record has no value for it. Indexes over a
  // field that is not text key every record by the same constant, so they are never empty.
  std::string_view (*Key)(const gateway::PackageDetails&) = nullptr;
};

struct TableSchema {
  std::string Name;
  std::vector<IndexSchema> Indexes;

  // Checks that the table can be built: a name, a unique "id" index that may not be empty, keys
  // for every index and no index name twice.
  errors::Error Validate() const;
  const IndexSchema* Index(std::string_view name) const;
};

// The catalogue table. Its rules: FileLocation ("id"), Checksum and DownloadPath must be
// non-empty, and FileLocation is unique.
const TableSchema& PackageDetailsSchema();

}  // namespace cache
