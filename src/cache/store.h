// The in-memory indexed table that holds the catalogue: one writer at a time, snapshot reads that
// never wait for a writer, iteration in ascending byte order of the primary key.
//
// The table is a persistent (immutable) AVL tree keyed by FileLocation. A write copies only the
// O(log n) nodes on the path to the changed key and publishes the new root atomically; readers
// take the root current at that moment and walk it undisturbed, however many writes follow.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "cache/schema.h"
#include "errors/error.h"
#include "gateway/package_details.h"

namespace cache {

namespace detail {
struct Node;
using NodePtr = std::shared_ptr<const Node>;
using RecordPtr = std::shared_ptr<const gateway::PackageDetails>;
struct Node {
  RecordPtr rec;
  NodePtr left, right;
  int height = 1;
};
// One published state of the table.
struct Version {
  NodePtr root;
  std::size_t size = 0;
};
}  // namespace detail

// Errors of the store.
inline constexpr std::string_view kErrMissingPrimary = "object missing primary index";
inline constexpr std::string_view kErrNotFound = "not found";

// A consistent, immutable view of the table.
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const detail::Version> v) : v_(std::move(v)) {}

  std::size_t Size() const { return v_ ? v_->size : 0; }
  // The record with exactly this key, or null.
  const gateway::PackageDetails* Get(std::string_view key) const;
  // Calls fn for every record in ascending byte order of the key; stops when fn returns false.
  void ForEach(const std::function<bool(const gateway::PackageDetails&)>& fn) const;
  // Same, handing out the shared immutable record (no copy).
  void ForEachShared(const std::function<bool(const detail::RecordPtr&)>& fn) const;

 private:
  std::shared_ptr<const detail::Version> v_;
};

class Table {
 public:
  // Builds an empty table; fails when the schema is not valid.
  static errors::Result<std::unique_ptr<Table>> New(const TableSchema& schema);

  Snapshot Read() const { return Snapshot(current_.load(std::memory_order_acquire)); }

  // Inserts the record, replacing a record with the same key. The schema's rules are checked first;
  // a refused record changes nothing and is left in `rec` (it is moved from only on success).
  errors::Error Insert(gateway::PackageDetails&& rec);
  // Removes the record with this key; "not found" when there is none.
  errors::Error Delete(std::string_view key);
  // Reads the record with this key, lets `mutate` change a copy and stores the copy, all under the
  // writer lock, so no concurrent write is lost in between. "not found" when there is no record;
  // an error of `mutate` is returned unchanged and nothing is stored.
  errors::Result<gateway::PackageDetails> Modify(std::string_view key,
                                                 const std::function<errors::Error(gateway::PackageDetails&)>& mutate);

 private:
  explicit Table(const TableSchema& schema);
  errors::Error check(const gateway::PackageDetails& rec) const;
  void insertLocked(detail::RecordPtr rec);

  TableSchema schema_;
  const IndexSchema* primary_ = nullptr;
  std::vector<const IndexSchema*> required_;  // secondary indexes that may not be empty
  std::mutex writer_;                          // one writer at a time
  std::atomic<std::shared_ptr<const detail::Version>> current_;
};

}  // namespace cache
