// The in-memory indexed table that holds the catalogue: one writer at a time, snapshot reads that
// never wait for a writer, iteration in ascending byte order of the primary key.
//
// The table is a persistent (immutable) AVL tree keyed by FileLocation. A write copies only the
// O(log n) nodes on the path to the changed key and publishes the new root atomically; readers
// take the root current at that moment and walk it undisturbed, however many writes follow.
//
// Records are kept compact, since the catalogue can hold millions of them: one allocation per
// record (fixed-size fields, then the texts packed), the texts that repeat across records
// (status, hash algorithm, error code, headers, download path, the directory part of the location)
// shared through an interning pool, and intrusive reference counts instead of control blocks.
// A record reads back exactly as it was written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cache/schema.h"
#include "errors/error.h"
#include "gateway/package_details.h"
#include "runtime/util/published.h"

namespace cache {

namespace detail {

// A reference-counted pointer to an object with an atomic `refs` count and a static Release.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT: like a null pointer
  // Adopts a reference the caller already holds.
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) : p_(o.p_) { retain(); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr) T::Release(p_);
  }
  T* get() const { return p_; }
  // Gives up the reference to the caller, who releases it.
  T* Leak() { return std::exchange(p_, nullptr); }
  T* operator->() const { return p_; }
  const T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const Ref& r, std::nullptr_t) { return r.p_ == nullptr; }

 private:
  void retain() {
    if (p_ != nullptr) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  T* p_ = nullptr;
};

class InternPool;

// One shared immutable text of the pool.
struct Interned {
  std::atomic<std::uint32_t> refs{1};
  std::uint32_t size = 0;
  std::shared_ptr<InternPool> pool;  // kept alive while any of its texts is
  char* data() { return reinterpret_cast<char*>(this + 1); }
  std::string_view view() const { return {reinterpret_cast<const char*>(this + 1), size}; }
  static void Release(Interned* s);
};
using InternedRef = Ref<Interned>;

// The texts shared by the records of one table. A text stays while a record refers to it.
class InternPool : public std::enable_shared_from_this<InternPool> {
 public:
  // The pooled copy of `text`; null for an empty text (stored as no reference at all).
  InternedRef Intern(std::string_view text);
  // How many distinct texts are held.
  std::size_t Size() const;
  // Whether the text is held (by a record of the table or of an older snapshot).
  bool Holds(std::string_view text) const;

 private:
  friend struct Interned;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const Interned* s) const { return (*this)(s->view()); }
  };
  struct Eq {
    using is_transparent = void;
    static std::string_view v(std::string_view s) { return s; }
    static std::string_view v(const Interned* s) { return s->view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return v(a) == v(b);
    }
  };
  mutable std::mutex mu_;
  std::unordered_set<Interned*, Hash, Eq> set_;
};

// A record in its stored form. Immutable once published.
class Record {
 public:
  std::atomic<std::uint32_t> refs{1};

  // The longest key a record holds (its length shares a field with the flags).
  static constexpr std::size_t kMaxKey = (1u << 30) - 1;

  // Encodes `p`, interning its repeating texts in `pool`.
  static Ref<Record> Encode(const gateway::PackageDetails& p, InternPool& pool);
  gateway::PackageDetails Decode() const;

  // The fields the list queries filter on, read without decoding the record.
  std::string_view Status() const { return text(status_); }
  bool Deleted() const { return (bits_ & kDeletedBit) != 0; }
  util::Time DownloadTime() const { return util::Time(std::chrono::microseconds(downloadTime_)); }
  util::Time LastAccessed() const { return util::Time(std::chrono::microseconds(lastAccessed_)); }
  // The fields that say where the record's file lies, read in place (the request road reads these
  // of a hit and nothing else).
  std::string_view HashAlgorithm() const { return text(hashAlgorithm_); }
  std::string_view DownloadPath() const { return text(downloadPath_); }
  std::string_view Filename() const;
  std::string_view RequestedURL() const;
  // The checksum as stored text: a view into the record, or into `buf` for one kept as bytes
  // (lowercase hex), or into `spill` when `buf` is too small for it.
  std::string_view ChecksumText(std::span<char> buf, std::string& spill) const;
  // The key (FileLocation) in two parts: the pooled directory part and the rest.
  std::string_view KeyHead() const { return text(locHead_); }
  std::string_view KeyTail() const { return {payload(), bits_ & kLenMask}; }
  bool KeyStartsWith(std::string_view prefix) const;
  // Compares `key` with this record's key, as std::string_view::compare would.
  int CompareKey(std::string_view key) const;
  // Compares the keys of two records.
  static int CompareKeys(const Record& a, const Record& b);

  static void Release(Record* r);

 private:
  static constexpr std::uint32_t kDeletedBit = 1u << 31;
  static constexpr std::uint32_t kHexChecksumBit = 1u << 30;
  static constexpr std::uint32_t kLenMask = kMaxKey;

  Record() = default;
  static std::string_view text(const Interned* s) { return s ? s->view() : std::string_view(); }
  const char* payload() const { return reinterpret_cast<const char*>(this + 1); }
  char* payload() { return reinterpret_cast<char*>(this + 1); }

  std::uint32_t bits_ = 0;  // length of the key's tail, and the flags above
  std::int64_t downloadTime_ = 0, lastAccessed_ = 0;
  // Pooled texts (null when empty); each holds one reference.
  Interned* status_ = nullptr;
  Interned* hashAlgorithm_ = nullptr;
  Interned* errorCode_ = nullptr;
  Interned* headers_ = nullptr;
  Interned* downloadPath_ = nullptr;
  Interned* locHead_ = nullptr;
  // Followed by the payload: the key's tail, then the checksum, requested URL, file name and error
  // message (each a varint length and its bytes; the checksum as bytes when it is lowercase hex),
  // then the numbers as zigzag varints.
};
using RecordRef = Ref<Record>;

struct Node;
using NodePtr = Ref<const Node>;
struct Node {
  mutable std::atomic<std::uint32_t> refs{1};
  std::int32_t height = 1;
  RecordRef rec;
  NodePtr left, right;
  static void Release(const Node* n);
};

// One published state of the table.
struct Version {
  std::shared_ptr<InternPool> pool;  // declared first: the records below are released before it
  NodePtr root;
  std::size_t size = 0;
};

}  // namespace detail

// A stored record, shared with the snapshot it came from; null when there was none.
using RecordRef = detail::RecordRef;

// Errors of the store.
inline constexpr std::string_view kErrMissingPrimary = "object missing primary index";
// No record under the key ("not found"); callers test for it with Is.
const errors::Error& ErrNotFound();

// A consistent, immutable view of the table.
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const detail::Version> v) : v_(std::move(v)) {}

  std::size_t Size() const { return v_ ? v_->size : 0; }
  // The record with exactly this key, or null.
  RecordRef Get(std::string_view key) const;
  // The same without taking a reference: valid while this snapshot lives.
  const detail::Record* Find(std::string_view key) const;
  // Calls fn for every record in ascending byte order of the key; stops when fn returns false.
  void ForEach(const std::function<bool(const gateway::PackageDetails&)>& fn) const;
  // Same, handing out the stored record (no copy, nothing decoded).
  void ForEachShared(const std::function<bool(const RecordRef&)>& fn) const;
  // Calls fn for every record whose key starts with `prefix`, in ascending order of the key; stops
  // when fn returns false. Visits only those records, not the whole table.
  void ForEachWithPrefix(std::string_view prefix,
                         const std::function<bool(const RecordRef&)>& fn) const;

 private:
  std::shared_ptr<const detail::Version> v_;
};

// What was written to a table since its changes were last taken, for a copy elsewhere to follow.
struct Changes {
  Snapshot snapshot;  // the table at the moment the changes were taken
  std::vector<std::string>
      keys;  // the keys inserted, replaced or removed since, in ascending order
};

class Table {
 public:
  // Builds an empty table; fails when the schema is not valid.
  static errors::Result<std::unique_ptr<Table>> New(const TableSchema& schema);

  Snapshot Read() const { return Snapshot(current_.Load()); }

  // Inserts the record, replacing a record with the same key. The schema's rules are checked first;
  // a refused record changes nothing and is left in `rec` (it is moved from only on success).
  errors::Error Insert(gateway::PackageDetails&& rec);
  // A record checked and encoded as Insert would, for InsertAll; the schema's error when refused.
  errors::Result<RecordRef> Prepare(const gateway::PackageDetails& rec) const;
  // Inserts many prepared records in one write, a later one replacing an earlier one with the same
  // key (the load at start): into an empty table the tree is built in one pass, not record by
  // record. The records come from the copy the changes are written to, so they are not counted as
  // changes.
  void InsertAll(std::vector<RecordRef> recs);
  // Removes the record with this key; "not found" when there is none.
  errors::Error Delete(std::string_view key);
  // Reads the record with this key, lets `mutate` change a copy and stores the copy, all under the
  // writer lock, so no concurrent write is lost in between. "not found" when there is no record;
  // an error of `mutate` is returned unchanged and nothing is stored.
  errors::Result<gateway::PackageDetails> Modify(
      std::string_view key, const std::function<errors::Error(gateway::PackageDetails&)>& mutate);

  // The keys written since the last call (by Insert, Delete, Modify or MarkChanged) with the table
  // as it is now, both taken in one step: a write that follows is in the next call's keys.
  Changes TakeChanges();
  // Counts the keys as written again: taken changes that could not be copied are given back for the
  // next try.
  void MarkChanged(const std::vector<std::string>& keys);

  // How many distinct repeating texts the table's records share.
  std::size_t InternedTexts() const { return pool_->Size(); }
  // False when no record holds `text` in one of its shared fields (status, hash algorithm, error
  // code, headers, download folder): a filter on a rare value, such as the status of downloads in
  // progress, then need not walk the whole table.
  bool MayHoldText(std::string_view text) const { return pool_->Holds(text); }

 private:
  explicit Table(const TableSchema& schema);
  errors::Error check(const gateway::PackageDetails& rec) const;
  void insertLocked(detail::RecordRef rec, std::string_view key);

  TableSchema schema_;
  const IndexSchema* primary_ = nullptr;
  std::vector<const IndexSchema*> required_;  // secondary indexes that may not be empty
  std::shared_ptr<detail::InternPool> pool_;
  std::mutex writer_;  // one writer at a time
  std::unordered_set<std::string>
      changed_;  // keys written since the last TakeChanges; under writer_
  util::Published<detail::Version> current_;  // read on every lookup, from several threads at once
};

}  // namespace cache
