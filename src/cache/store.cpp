#include "cache/store.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "textfmt/textfmt.h"

namespace cache {

namespace detail {

// ---- interning pool ----

void Interned::Release(Interned* s) {
  // Dropping a reference that is not the last needs no lock; the last one is dropped under the
  // pool's lock, where Intern also takes new references, so a text is never found while it dies.
  std::uint32_t r = s->refs.load(std::memory_order_relaxed);
  // A failed exchange reloads r, so the test is repeated with the current count. The loop is left
  // only when the caller seems to hold the last reference.
  while (r > 1) {
    if (s->refs.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel)) return;
  }
  // Takes over the text's share of the pool. If that is the last one, the pool and its mutex are
  // destroyed at the end of this function, after the unlock.
  std::shared_ptr<InternPool> pool;  // outlives the lock below
  {
    std::lock_guard lock(s->pool->mu_);
    // Intern may have handed out the text again between the loop above and this lock; the count is
    // then above one and the text stays.
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Must come before the destructor: the set hashes and compares entries by their text, so the
    // bytes still have to be readable.
    s->pool->set_.erase(s);
    pool = std::move(s->pool);
  }
  s->~Interned();
  ::operator delete(s);
}

InternedRef InternPool::Intern(std::string_view text) {
  if (text.empty()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = set_.find(text);
  if (it != set_.end()) {
    (*it)->refs.fetch_add(1, std::memory_order_relaxed);
    return InternedRef::Adopt(*it);
  }
  // Header and characters share one block; data() and view() find the characters directly behind
  // the object.
  void* mem = ::operator new(sizeof(Interned) + text.size());
  // The count starts at one, and that reference goes to the caller through Adopt. The set holds a
  // bare pointer that is not counted, otherwise no text would ever be released.
  auto* s = new (mem) Interned();
  s->size = static_cast<std::uint32_t>(text.size());
  std::memcpy(s->data(), text.data(), text.size());
  // Needs a pool that is itself owned by a shared_ptr, which is how the Table constructor creates
  // it.
  s->pool = shared_from_this();
  set_.insert(s);
  return InternedRef::Adopt(s);
}

std::size_t InternPool::Size() const {
  std::lock_guard lock(mu_);
  return set_.size();
}

bool InternPool::Holds(std::string_view text) const {
  std::lock_guard lock(mu_);
  return set_.find(text) != set_.end();
}

// ---- record encoding ----

namespace {

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
// becomes AC 02: its low seven bits are 44 (2C, with the top bit AC), and 300 >> 7 is 2.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads one number and leaves p behind it. AC 02 gives 44 + (2 << 7) = 300. There is no end check,
// so p must stand at a number written by putVarint.
std::uint64_t getVarint(const char*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

void putText(std::string& out, std::string_view s) {
  putVarint(out, s.size());
  out.append(s);
}

// Returns a view into the buffer, not a copy, and moves p on to the next field. Fields can
// therefore only be reached in order, by reading past those before them.
std::string_view getText(const char*& p) {
  const std::size_t n = getVarint(p);
  std::string_view s(p, n);
  p += n;
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: it would not read back as written
}

// Checksums are almost always lowercase hex; those are kept as bytes, at half the size.
bool isLowerHex(std::string_view s) {
  // An odd number of digits does not fill whole bytes, so such a text is kept as it is.
  if (s.empty() || s.size() % 2 != 0) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return hexDigit(c) >= 0; });
}

// Where the directory part of a location ends: after its second-to-last separator, so the shared
// download folder is pooled and the per-package part is kept in the record. 0 when there is none.
std::size_t headLength(std::string_view loc) {
  // A plain backward scan: find_last_of with a set of two calls memchr once per character, which
  // shows at a load of a million records.
  int seen = 0;
  // For "/cache/pkg/a.bin" the second separator from the end is at index 6, so 7 is returned: the
  // head is "/cache/" and the tail "pkg/a.bin". With a single separator, as in "pkg/a.bin", the
  // whole location is tail.
  for (std::size_t i = loc.size(); i-- > 0;) {
    if (loc[i] != '/' && loc[i] != '\\') continue;
    if (++seen == 2) return i + 1;
    if (i == 0) return 0;
  }
  return 0;
}

// Compares the concatenations a1+a2 and b1+b2 without building them.
int compareSplit(std::string_view a1, std::string_view a2, std::string_view b1,
                 std::string_view b2) {
  for (;;) {
    if (a1.empty()) a1 = std::exchange(a2, {});
    if (b1.empty()) b1 = std::exchange(b2, {});
    if (a1.empty() || b1.empty()) break;
    const std::size_t n = std::min(a1.size(), b1.size());
    if (const int c = std::memcmp(a1.data(), b1.data(), n); c != 0) return c < 0 ? -1 : 1;
    a1.remove_prefix(n);
    b1.remove_prefix(n);
  }
  const std::size_t la = a1.size() + a2.size(), lb = b1.size() + b2.size();
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

}  // namespace

Ref<Record> Record::Encode(const gateway::PackageDetails& p, InternPool& pool) {
  const std::string_view loc = p.FileLocation;
  const std::size_t head = headLength(loc);
  const std::string_view tail = loc.substr(head);
  const bool hex = isLowerHex(p.Checksum);

  // Sized once: the texts plus nine varints (lengths and numbers) of at most ten bytes each.
  std::string buf;
  buf.reserve(tail.size() + p.Checksum.size() + p.RequestedURL.size() + p.Filename.size() +
              p.ErrorMessage.size() + 9 * 10);
  buf.append(tail);
  if (hex) {
    putVarint(buf, p.Checksum.size() / 2);
    for (std::size_t i = 0; i < p.Checksum.size(); i += 2) {
      buf.push_back(static_cast<char>(hexDigit(p.Checksum[i]) << 4 | hexDigit(p.Checksum[i + 1])));
    }
  } else {
    putText(buf, p.Checksum);
  }
  putText(buf, p.RequestedURL);
  putText(buf, p.Filename);
  putText(buf, p.ErrorMessage);
  putVarint(buf, zigzag(p.FileSizeInBytes));
  putVarint(buf, zigzag(p.DownloadRetryCount));
  putVarint(buf, zigzag(p.ServeCount));
  putVarint(buf, zigzag(p.HTTPStatus));
  // Counted from the zero time (wrapping), so a time not noted (a record of an older build) takes
  // one byte and every time has a form.
  putVarint(buf, static_cast<std::uint64_t>(p.VerifiedFileTimeUTC.time_since_epoch().count()) -
                     static_cast<std::uint64_t>(util::kZeroTime.time_since_epoch().count()));

  void* mem = ::operator new(sizeof(Record) + buf.size());
  auto* r = new (mem) Record();
  std::memcpy(r->payload(), buf.data(), buf.size());
  r->bits_ = static_cast<std::uint32_t>(tail.size()) | (p.Deleted ? kDeletedBit : 0) |
             (hex ? kHexChecksumBit : 0);
  r->downloadTime_ = p.DownloadTimeStampUTC.time_since_epoch().count();
  r->lastAccessed_ = p.LastAccessedTimeStampUTC.time_since_epoch().count();
  r->status_ = pool.Intern(p.Status).Leak();
  r->hashAlgorithm_ = pool.Intern(p.HashAlgorithm).Leak();
  r->errorCode_ = pool.Intern(p.ErrorCode).Leak();
  r->headers_ = pool.Intern(p.Headers).Leak();
  r->downloadPath_ = pool.Intern(p.DownloadPath).Leak();
  r->locHead_ = pool.Intern(loc.substr(0, head)).Leak();
  return Ref<Record>::Adopt(r);
}

namespace {

// Writes the bytes of a checksum kept as bytes back as lowercase hex; `out` holds twice their size.
void PutHex(std::string_view raw, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto b = static_cast<unsigned char>(raw[i]);
    // The upper half comes first, the reverse of the packing in Encode: 0x3f gives '3' and then
    // 'f'.
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xf];
  }
}

}  // namespace

// Steps over the two fields in front by reading their lengths. The result points into the record
// and is valid only while the record lives.
std::string_view Record::Filename() const {
  const char* c = payload() + KeyTail().size();
  (void)getText(c);  // checksum
  (void)getText(c);  // requested URL
  return getText(c);
}

std::string_view Record::RequestedURL() const {
  const char* c = payload() + KeyTail().size();
  (void)getText(c);  // checksum
  return getText(c);
}

// The result may point into the record, buf or spill, so all three have to outlive it and stay
// unchanged while it is used.
std::string_view Record::ChecksumText(std::span<char> buf, std::string& spill) const {
  const char* c = payload() + KeyTail().size();
  const std::string_view stored = getText(c);
  if ((bits_ & kHexChecksumBit) == 0) return stored;
  char* out = buf.data();
  // Expanding doubles the size: 32 stored bytes need 64 characters, so a buffer of 64 is just
  // enough and spill is left alone.
  if (stored.size() * 2 > buf.size()) {
    spill.resize(stored.size() * 2);
    out = spill.data();
  }
  PutHex(stored, out);
  return {out, stored.size() * 2};
}

gateway::PackageDetails Record::Decode() const {
  gateway::PackageDetails p;
  const std::string_view head = KeyHead(), tail = KeyTail();
  p.FileLocation.reserve(head.size() + tail.size());
  p.FileLocation.append(head).append(tail);
  const char* c = payload() + tail.size();
  if ((bits_ & kHexChecksumBit) != 0) {
    const std::string_view raw = getText(c);
    p.Checksum.resize(raw.size() * 2);
    PutHex(raw, p.Checksum.data());
  } else {
    p.Checksum = getText(c);
  }
  p.RequestedURL = getText(c);
  p.Filename = getText(c);
  p.ErrorMessage = getText(c);
  p.FileSizeInBytes = unzigzag(getVarint(c));
  p.DownloadRetryCount = unzigzag(getVarint(c));
  p.ServeCount = unzigzag(getVarint(c));
  p.HTTPStatus = unzigzag(getVarint(c));
  p.VerifiedFileTimeUTC = util::Time(std::chrono::microseconds(static_cast<std::int64_t>(
      getVarint(c) + static_cast<std::uint64_t>(util::kZeroTime.time_since_epoch().count()))));
  p.DownloadTimeStampUTC = DownloadTime();
  p.LastAccessedTimeStampUTC = LastAccessed();
  p.Deleted = Deleted();
  p.Status = text(status_);
  p.HashAlgorithm = text(hashAlgorithm_);
  p.ErrorCode = text(errorCode_);
  p.Headers = text(headers_);
  p.DownloadPath = text(downloadPath_);
  return p;
}

bool Record::KeyStartsWith(std::string_view prefix) const {
  const std::string_view head = KeyHead();
  if (prefix.size() <= head.size()) return head.substr(0, prefix.size()) == prefix;
  return prefix.substr(0, head.size()) == head &&
         KeyTail().substr(0, prefix.size() - head.size()) == prefix.substr(head.size());
}

int Record::CompareKey(std::string_view key) const {
  return compareSplit(key, {}, KeyHead(), KeyTail());
}

int Record::CompareKeys(const Record& a, const Record& b) {
  // Equal pointers mean equal heads, both null included. Different pointers prove nothing about
  // the order, since heads differ in length, so the full comparison below decides then.
  if (a.locHead_ == b.locHead_) {  // the common case: one pooled folder, so only the rest differs
    const int c = a.KeyTail().compare(b.KeyTail());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return compareSplit(a.KeyHead(), a.KeyTail(), b.KeyHead(), b.KeyTail());
}

void Record::Release(Record* r) {
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (Interned* s :
       {r->status_, r->hashAlgorithm_, r->errorCode_, r->headers_, r->downloadPath_, r->locHead_}) {
    if (s != nullptr) Interned::Release(s);
  }
  r->~Record();
  ::operator delete(r);
}

void Node::Release(const Node* n) {
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete n;  // its children are released in turn; the depth is that of a balanced tree
}

}  // namespace detail

const errors::Error& ErrNotFound() {
  static const errors::Error e = errors::Error::New("not found");
  return e;
}

namespace {

using detail::Node;
using detail::NodePtr;
using detail::RecordRef;

int height(const NodePtr& n) { return n ? n->height : 0; }

NodePtr make(RecordRef rec, NodePtr l, NodePtr r) {
  // Taken before l and r are moved from below: a moved-from pointer is null and would count as
  // height 0.
  const int h = 1 + std::max(height(l), height(r));
  auto* n = new Node();
  n->height = h;
  n->rec = std::move(rec);
  n->left = std::move(l);
  n->right = std::move(r);
  return NodePtr::Adopt(n);
}

// Builds a node from its parts, restoring the AVL balance with at most two rotations.
NodePtr balance(RecordRef rec, NodePtr l, NodePtr r) {
  const int hl = height(l), hr = height(r);
  if (hl > hr + 1) {
    if (height(l->left) >= height(l->right)) {
      return make(l->rec, l->left, make(std::move(rec), l->right, std::move(r)));
    }
    const NodePtr& lr = l->right;
    return make(lr->rec, make(l->rec, l->left, lr->left),
                make(std::move(rec), lr->right, std::move(r)));
  }
  if (hr > hl + 1) {
    if (height(r->right) >= height(r->left)) {
      return make(r->rec, make(std::move(rec), std::move(l), r->left), r->right);
    }
    const NodePtr& rl = r->left;
    return make(rl->rec, make(std::move(rec), std::move(l), rl->left),
                make(r->rec, rl->right, r->right));
  }
  return make(std::move(rec), std::move(l), std::move(r));
}

// Returns the root of a new tree and leaves the old one as it was: nodes on the path are rebuilt
// on the way back up, and the subtrees beside it are shared.
NodePtr insert(const NodePtr& n, const RecordRef& rec, bool& replaced) {
  if (!n) return make(rec, nullptr, nullptr);
  const int c = detail::Record::CompareKeys(*rec, *n->rec);
  if (c < 0) return balance(n->rec, insert(n->left, rec, replaced), n->right);
  if (c > 0) return balance(n->rec, n->left, insert(n->right, rec, replaced));
  replaced = true;
  // Swapping the record of an equal key does not change the shape, so height and children are
  // taken over without balancing.
  auto* copy = new Node();
  copy->height = n->height;
  copy->rec = rec;
  copy->left = n->left;
  copy->right = n->right;
  return NodePtr::Adopt(copy);
}

// A balanced tree of recs[lo, hi), sorted by key with no key twice.
NodePtr build(std::vector<RecordRef>& recs, std::size_t lo, std::size_t hi) {
  if (lo >= hi) return nullptr;
  // The halves differ by one record at most, which keeps the tree balanced without rotations: for
  // six records mid is 3, with three on the left and two on the right.
  const std::size_t mid = lo + (hi - lo) / 2;
  NodePtr l = build(recs, lo, mid);
  NodePtr r = build(recs, mid + 1, hi);
  return make(std::move(recs[mid]), std::move(l), std::move(r));
}

// Needs a non-empty tree. The leftmost node holds the smallest key; its right subtree takes its
// place, and the path above it is rebalanced.
NodePtr removeMin(const NodePtr& n, RecordRef& min) {
  if (!n->left) {
    min = n->rec;
    return n->right;
  }
  return balance(n->rec, removeMin(n->left, min), n->right);
}

// The tree without `key`; `found` tells whether it was there (the tree is shared unchanged if not).
NodePtr remove(const NodePtr& n, std::string_view key, bool& found) {
  if (!n) return n;
  const int c = n->rec->CompareKey(key);
  if (c < 0) {
    NodePtr l = remove(n->left, key, found);
    // When the key is missing, n itself is returned, so no node is copied on the way back.
    return found ? balance(n->rec, std::move(l), n->right) : n;
  }
  if (c > 0) {
    NodePtr r = remove(n->right, key, found);
    return found ? balance(n->rec, n->left, std::move(r)) : n;
  }
  found = true;
  if (!n->left) return n->right;
  if (!n->right) return n->left;
  // With two children, the smallest record of the right side takes the place of the removed one:
  // it is greater than everything on the left and smaller than the rest on the right. The right
  // side may lose a level, hence the balance below.
  RecordRef successor;
  NodePtr r = removeMin(n->right, successor);
  return balance(std::move(successor), n->left, std::move(r));
}

// The node is borrowed, without a reference of its own, so the caller must keep the tree alive
// while using it.
const Node* find(const NodePtr& root, std::string_view key) {
  const Node* n = root.get();
  while (n != nullptr) {
    const int c = n->rec->CompareKey(key);
    if (c == 0) return n;
    n = c < 0 ? n->left.get() : n->right.get();
  }
  return nullptr;
}

// In-order walk with an explicit stack; returns false when fn asked to stop.
template <class F>
void walk(const NodePtr& root, F&& fn) {
  std::vector<const Node*> stack;
  // The stack holds one node per level at most, and a balanced tree would need trillions of
  // records to be 64 levels deep, so it does not grow during the walk.
  stack.reserve(64);
  const Node* n = root.get();
  while (n != nullptr || !stack.empty()) {
    while (n != nullptr) {
      stack.push_back(n);
      n = n->left.get();
    }
    n = stack.back();
    stack.pop_back();
    if (!fn(n->rec)) return;
    n = n->right.get();
  }
}

// In-order walk of the records whose key starts with `prefix`: they lie side by side in key order,
// so the walk starts at the first of them and stops after the last.
template <class F>
void walkPrefix(const NodePtr& root, std::string_view prefix, F&& fn) {
  std::vector<const Node*> stack;
  stack.reserve(64);
  const Node* n = root.get();
  // Keys with the prefix sort at or after the prefix itself. The descent stacks each node on its
  // path whose key is not below it, so the smallest such key ends on top: with a/1, b/1, b/2, c/1
  // and prefix "b/" that is b/1.
  while (n != nullptr) {
    if (n->rec->CompareKey(prefix) <= 0) {
      stack.push_back(n);
      n = n->left.get();
    } else {
      n = n->right.get();
    }
  }
  while (!stack.empty()) {
    const Node* top = stack.back();
    stack.pop_back();
    // Matching keys are adjacent, so the first one without the prefix (c/1 in the example) ends
    // the walk.
    if (!top->rec->KeyStartsWith(prefix) || !fn(top->rec)) return;
    // The next key is the leftmost one of the right subtree or, if that is empty, the node now on
    // top of the stack.
    for (n = top->right.get(); n != nullptr; n = n->left.get()) stack.push_back(n);
  }
}

}  // namespace

void Snapshot::ForEachWithPrefix(std::string_view prefix,
                                 const std::function<bool(const RecordRef&)>& fn) const {
  if (!v_) return;
  walkPrefix(v_->root, prefix, fn);
}

// The returned reference keeps the record usable after the snapshot is gone; through its pooled
// texts it also keeps the pool alive.
RecordRef Snapshot::Get(std::string_view key) const {
  if (!v_) return nullptr;
  const Node* n = find(v_->root, key);
  return n ? n->rec : nullptr;
}

const detail::Record* Snapshot::Find(std::string_view key) const {
  if (!v_) return nullptr;
  const Node* n = find(v_->root, key);
  return n ? n->rec.get() : nullptr;
}

void Snapshot::ForEach(const std::function<bool(const gateway::PackageDetails&)>& fn) const {
  if (!v_) return;
  // Builds a full PackageDetails for each record visited, which makes ForEachShared the cheaper
  // walk when only a few fields are needed.
  walk(v_->root, [&](const RecordRef& r) { return fn(r->Decode()); });
}

void Snapshot::ForEachShared(const std::function<bool(const RecordRef&)>& fn) const {
  if (!v_) return;
  walk(v_->root, fn);
}

errors::Result<std::unique_ptr<Table>> Table::New(const TableSchema& schema) {
  // The constructor relies on this check: it takes the id index as present and does not test the
  // lookup for null.
  if (auto err = schema.Validate()) return errors::Fail(err);
  return std::unique_ptr<Table>(new Table(schema));
}

Table::Table(const TableSchema& schema)
    : schema_(schema), pool_(std::make_shared<detail::InternPool>()) {
  primary_ = schema_.Index(kPrimaryIndex);
  for (const auto& idx : schema_.Indexes) {
    if (&idx != primary_ && !idx.AllowMissing) required_.push_back(&idx);
  }
  current_.Store(std::make_shared<const detail::Version>(detail::Version{pool_, nullptr, 0}));
}

errors::Error Table::check(const gateway::PackageDetails& rec) const {
  if (primary_->Key(rec).empty()) return errors::Error::New(std::string(kErrMissingPrimary));
  if (rec.FileLocation.size() > detail::Record::kMaxKey)
    return errors::Error::New("file location too long");
  for (const IndexSchema* idx : required_) {
    if (idx->Key(rec).empty()) return textfmt::Errorf("missing value for index '%s'", idx->Name);
  }
  return {};
}

// The caller holds writer_. Without it two writers could start from the same version, and the
// later Store would drop the other's record.
void Table::insertLocked(RecordRef rec, std::string_view key) {
  changed_.emplace(key);
  const auto cur = current_.Load();
  bool replaced = false;
  NodePtr root = insert(cur->root, rec, replaced);
  current_.Store(std::make_shared<const detail::Version>(
      detail::Version{pool_, std::move(root), cur->size + (replaced ? 0 : 1)}));
}

errors::Error Table::Insert(gateway::PackageDetails&& rec) {
  // Checked and encoded before the lock: a refused record never touches the table, and writers
  // wait for each other only for the tree update.
  if (auto err = check(rec)) return err;
  // Encode only reads rec, so its FileLocation can still serve as the key below.
  RecordRef stored = detail::Record::Encode(rec, *pool_);
  std::lock_guard lock(writer_);
  insertLocked(std::move(stored), rec.FileLocation);
  return {};
}

// The record's texts come from this table's pool, so it belongs in the InsertAll of the same
// table. The writer lock is not taken, so callers on several threads can prepare records at once.
errors::Result<RecordRef> Table::Prepare(const gateway::PackageDetails& rec) const {
  if (auto err = check(rec)) return errors::Fail(err);
  return detail::Record::Encode(rec, *pool_);
}

void Table::InsertAll(std::vector<RecordRef> recs) {
  // Sorted by key, the last of equal keys kept: the same table as inserting them in order. The
  // database mostly hands its rows over in key order already, which one pass tells.
  const bool ascending =
      std::adjacent_find(recs.begin(), recs.end(), [](const RecordRef& a, const RecordRef& b) {
        return detail::Record::CompareKeys(*a, *b) >= 0;
      }) == recs.end();
  if (!ascending) {
    std::stable_sort(recs.begin(), recs.end(), [](const RecordRef& a, const RecordRef& b) {
      return detail::Record::CompareKeys(*a, *b) < 0;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      if (i + 1 < recs.size() && detail::Record::CompareKeys(*recs[i], *recs[i + 1]) == 0) continue;
      recs[kept++] = std::move(recs[i]);
    }
    recs.resize(kept);
  }
  std::lock_guard lock(writer_);
  const auto cur = current_.Load();
  if (cur->size == 0) {
    NodePtr root = build(recs, 0, recs.size());
    current_.Store(std::make_shared<const detail::Version>(
        detail::Version{pool_, std::move(root), recs.size()}));
    return;
  }
  NodePtr root = cur->root;
  std::size_t size = cur->size;
  for (const auto& rec : recs) {
    bool replaced = false;
    root = insert(root, rec, replaced);
    if (!replaced) ++size;
  }
  current_.Store(
      std::make_shared<const detail::Version>(detail::Version{pool_, std::move(root), size}));
}

errors::Error Table::Delete(std::string_view key) {
  std::lock_guard lock(writer_);
  const auto cur = current_.Load();
  bool found = false;
  NodePtr root = remove(cur->root, key, found);
  if (!found) return ErrNotFound();
  changed_.emplace(key);
  current_.Store(std::make_shared<const detail::Version>(
      detail::Version{pool_, std::move(root), cur->size - 1}));
  return {};
}

errors::Result<gateway::PackageDetails> Table::Modify(
    std::string_view key, const std::function<errors::Error(gateway::PackageDetails&)>& mutate) {
  // mutate runs with this lock held, and the mutex is not recursive: it must not call a method of
  // this table that takes the lock, such as Insert or Delete. Reading through Read is possible and
  // shows the state before the change.
  std::lock_guard lock(writer_);
  const auto cur = current_.Load();
  const Node* n = find(cur->root, key);
  if (n == nullptr) return errors::Fail(ErrNotFound());
  gateway::PackageDetails copy = n->rec->Decode();
  if (auto err = mutate(copy)) return errors::Fail(err);
  // The changed copy has to pass the same rules as a new record; if it does not, the stored one
  // stays as it was.
  if (auto err = check(copy)) return errors::Fail(err);
  insertLocked(detail::Record::Encode(copy, *pool_), copy.FileLocation);
  return copy;
}

Changes Table::TakeChanges() {
  std::unordered_set<std::string> taken;
  Changes out;
  {
    std::lock_guard lock(writer_);
    // Swapping the set is quick, so writers are not held up while the keys are moved out and
    // sorted below.
    taken.swap(changed_);
    // Read under the same lock, so the snapshot includes the write behind each key taken.
    out.snapshot = Read();
  }
  // Elements of a set are const; extracting the node first allows its string to be moved instead
  // of copied.
  out.keys.reserve(taken.size());
  while (!taken.empty()) out.keys.push_back(std::move(taken.extract(taken.begin()).value()));
  std::sort(out.keys.begin(), out.keys.end());
  return out;
}

// Keys written again in the meantime merge with those given back, so the next TakeChanges lists
// each key once, with the newest state in its snapshot.
void Table::MarkChanged(const std::vector<std::string>& keys) {
  std::lock_guard lock(writer_);
  changed_.insert(keys.begin(), keys.end());
}

}  // namespace cache
