#include "cache/store.h"

#include <algorithm>
#include <vector>

#include "textfmt/textfmt.h"

namespace cache {

namespace {

using detail::Node;
using detail::NodePtr;
using detail::RecordPtr;

int height(const NodePtr& n) { return n ? n->height : 0; }

std::string_view keyOf(const RecordPtr& r) { return r->FileLocation; }

NodePtr make(RecordPtr rec, NodePtr l, NodePtr r) {
  const int h = 1 + std::max(height(l), height(r));
  return std::make_shared<const Node>(Node{std::move(rec), std::move(l), std::move(r), h});
}

// Builds a node from its parts, restoring the AVL balance with at most two rotations.
NodePtr balance(RecordPtr rec, NodePtr l, NodePtr r) {
  const int hl = height(l), hr = height(r);
  if (hl > hr + 1) {
    if (height(l->left) >= height(l->right)) {
      return make(l->rec, l->left, make(std::move(rec), l->right, std::move(r)));
    }
    const NodePtr& lr = l->right;
    return make(lr->rec, make(l->rec, l->left, lr->left), make(std::move(rec), lr->right, std::move(r)));
  }
  if (hr > hl + 1) {
    if (height(r->right) >= height(r->left)) {
      return make(r->rec, make(std::move(rec), std::move(l), r->left), r->right);
    }
    const NodePtr& rl = r->left;
    return make(rl->rec, make(std::move(rec), std::move(l), rl->left), make(r->rec, rl->right, r->right));
  }
  return make(std::move(rec), std::move(l), std::move(r));
}

NodePtr insert(const NodePtr& n, const RecordPtr& rec, bool& replaced) {
  if (!n) return make(rec, nullptr, nullptr);
  const int c = keyOf(rec).compare(keyOf(n->rec));
  if (c < 0) return balance(n->rec, insert(n->left, rec, replaced), n->right);
  if (c > 0) return balance(n->rec, n->left, insert(n->right, rec, replaced));
  replaced = true;
  return std::make_shared<const Node>(Node{rec, n->left, n->right, n->height});
}

NodePtr removeMin(const NodePtr& n, RecordPtr& min) {
  if (!n->left) {
    min = n->rec;
    return n->right;
  }
  return balance(n->rec, removeMin(n->left, min), n->right);
}

// The tree without `key`; `found` tells whether it was there (the tree is shared unchanged if not).
NodePtr remove(const NodePtr& n, std::string_view key, bool& found) {
  if (!n) return n;
  const int c = key.compare(keyOf(n->rec));
  if (c < 0) {
    NodePtr l = remove(n->left, key, found);
    return found ? balance(n->rec, std::move(l), n->right) : n;
  }
  if (c > 0) {
    NodePtr r = remove(n->right, key, found);
    return found ? balance(n->rec, n->left, std::move(r)) : n;
  }
  found = true;
  if (!n->left) return n->right;
  if (!n->right) return n->left;
  RecordPtr successor;
  NodePtr r = removeMin(n->right, successor);
  return balance(std::move(successor), n->left, std::move(r));
}

const Node* find(const NodePtr& root, std::string_view key) {
  const Node* n = root.get();
  while (n != nullptr) {
    const int c = key.compare(keyOf(n->rec));
    if (c == 0) return n;
    n = c < 0 ? n->left.get() : n->right.get();
  }
  return nullptr;
}

// In-order walk with an explicit stack; returns false when fn asked to stop.
template <class F>
void walk(const NodePtr& root, F&& fn) {
  std::vector<const Node*> stack;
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

}  // namespace

const gateway::PackageDetails* Snapshot::Get(std::string_view key) const {
  if (!v_) return nullptr;
  const Node* n = find(v_->root, key);
  return n ? n->rec.get() : nullptr;
}

void Snapshot::ForEach(const std::function<bool(const gateway::PackageDetails&)>& fn) const {
  if (!v_) return;
  walk(v_->root, [&](const RecordPtr& r) { return fn(*r); });
}

void Snapshot::ForEachShared(const std::function<bool(const RecordPtr&)>& fn) const {
  if (!v_) return;
  walk(v_->root, fn);
}

errors::Result<std::unique_ptr<Table>> Table::New(const TableSchema& schema) {
  if (auto err = schema.Validate()) return errors::Fail(err);
  return std::unique_ptr<Table>(new Table(schema));
}

Table::Table(const TableSchema& schema) : schema_(schema) {
  primary_ = schema_.Index(kPrimaryIndex);
  for (const auto& idx : schema_.Indexes) {
    if (&idx != primary_ && !idx.AllowMissing) required_.push_back(&idx);
  }
  current_.store(std::make_shared<const detail::Version>());
}

errors::Error Table::check(const gateway::PackageDetails& rec) const {
  if (primary_->Key(rec).empty()) return errors::Error::New(std::string(kErrMissingPrimary));
  for (const IndexSchema* idx : required_) {
    if (idx->Key(rec).empty()) return textfmt::Errorf("missing value for index '%s'", idx->Name);
  }
  return {};
}

void Table::insertLocked(RecordPtr rec) {
  const auto cur = current_.load(std::memory_order_relaxed);
  bool replaced = false;
  NodePtr root = insert(cur->root, rec, replaced);
  current_.store(std::make_shared<const detail::Version>(detail::Version{std::move(root), cur->size + (replaced ? 0 : 1)}),
                 std::memory_order_release);
}

errors::Error Table::Insert(gateway::PackageDetails&& rec) {
  // Checked before the lock: a refused record never touches the table.
  if (auto err = check(rec)) return err;
  auto shared = std::make_shared<const gateway::PackageDetails>(std::move(rec));
  std::lock_guard lock(writer_);
  insertLocked(std::move(shared));
  return {};
}

errors::Error Table::Delete(std::string_view key) {
  std::lock_guard lock(writer_);
  const auto cur = current_.load(std::memory_order_relaxed);
  bool found = false;
  NodePtr root = remove(cur->root, key, found);
  if (!found) return errors::Error::New(std::string(kErrNotFound));
  current_.store(std::make_shared<const detail::Version>(detail::Version{std::move(root), cur->size - 1}),
                 std::memory_order_release);
  return {};
}

errors::Result<gateway::PackageDetails> Table::Modify(
    std::string_view key, const std::function<errors::Error(gateway::PackageDetails&)>& mutate) {
  std::lock_guard lock(writer_);
  const auto cur = current_.load(std::memory_order_relaxed);
  const Node* n = find(cur->root, key);
  if (n == nullptr) return errors::Fail(std::string(kErrNotFound));
  gateway::PackageDetails copy = *n->rec;
  if (auto err = mutate(copy)) return errors::Fail(err);
  if (auto err = check(copy)) return errors::Fail(err);
  insertLocked(std::make_shared<const gateway::PackageDetails>(copy));
  return copy;
}

}  // namespace cache
