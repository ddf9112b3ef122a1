/*
 * Tracks which contents have a fetch under way by keeping one entry per checksum type and value in
 * an ordered map. AddEntry or Reserve creates the entry, and the caller that gets true owns the
 * fetch; later AddEntry calls append their requests to it. The owner reads the list with Requests,
 * answers it, and passes the number answered to RemoveEntry, repeating while that returns false.
 * Each public method locks the one mutex for its whole body. The mutex is not recursive, so these
 * methods must work on the map directly and not call one another.
 */
#include "inflight/registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace inflight {

// Compares the text exactly, so two spellings of one address count as different URLs.
bool Entry::HasURL(const std::string& url) const {
  return std::any_of(requests_.begin(), requests_.end(),
                     [&](const FetchRequest& r) { return r.URL == url; });
}

std::vector<std::string> Entry::URLs() const {
  std::vector<std::string> out;
  out.reserve(requests_.size());
  for (const auto& r : requests_) out.push_back(r.URL);
  return out;
}

namespace {

// One shared value, built on the first call; the language makes that initialisation safe across
// threads.
const errors::Error& errAlreadyExists() {
  static const errors::Error e = errors::Error::New("already exists");
  return e;
}

class InMemoryRegistry final : public Registry {
 public:
  explicit InMemoryRegistry(std::shared_ptr<logger::Log> log);

  errors::Result<bool> AddEntry(const std::string& checksumType, const std::string& checksum,
                                FetchRequest req) override;
  bool Reserve(const std::string& checksumType, const std::string& checksum) override;
  std::vector<FetchRequest> Requests(const std::string& checksumType,
                                     const std::string& checksum) override;
  bool RemoveEntry(const std::string& checksumType, const std::string& checksum,
                   std::size_t handled) override;
  void Drop(const std::string& checksumType, const std::string& checksum) override;
  bool HasURL(const std::string& checksumType, const std::string& checksum,
              const std::string& url) override;
  std::size_t Joined(const std::string& checksumType, const std::string& checksum) override;
  bool HasContent(const std::string& checksumType, const std::string& checksum) override;

 private:
  using Content =
      std::pair<std::string, std::string>;  // checksum type, checksum value (compared exactly)
  // An entry is here exactly while the fetch of its content is owned by a job.
  std::map<Content, Entry> entries_;
  // Guards the map and every entry's requests.
  std::mutex mu_;
  std::shared_ptr<logger::Log> log_;
};

InMemoryRegistry::InMemoryRegistry(std::shared_ptr<logger::Log> log)
    : log_(logger::OrDiscard(std::move(log))) {}

errors::Result<bool> InMemoryRegistry::AddEntry(const std::string& checksumType,
                                                const std::string& checksum, FetchRequest req) {
  std::lock_guard lock(mu_);
  // One lookup finds or creates: an existing entry and its requests stay untouched, and `created`
  // tells the two cases apart.
  auto [it, created] = entries_.try_emplace(Content{checksumType, checksum});
  auto& entry = it->second;
  // An entry made by Reserve is found here with no requests, so its first URL joins and the result
  // is false: the reserver keeps ownership.
  if (!created && entry.HasURL(req.URL)) {
    log_->Debug(checksum, "AddEntry: not added, already exists, checksum %s url %s ", checksum,
                req.URL);
    return errors::Fail(errAlreadyExists());
  }
  // Copied first, because Join takes `req` by move and the log lines below still need the URL.
  const std::string url = req.URL;
  entry.Join(std::move(req));
  if (created) {
    log_->Debug(checksum, "AddEntry: created new entry with checksum %s url %s ", checksum, url);
  } else {
    log_->Debug(checksum, "AddEntry: added url in existing list, checksum %s url %s ", checksum,
                url);
  }
  return created;
}

bool InMemoryRegistry::Reserve(const std::string& checksumType, const std::string& checksum) {
  std::lock_guard lock(mu_);
  // The new entry holds no requests, so Joined gives 0 for it while HasContent gives true.
  const bool created = entries_.try_emplace(Content{checksumType, checksum}).second;
  if (created)
    log_->Debug(checksum, "AddEntry: created new entry with checksum %s and no url", checksum);
  return created;
}

std::vector<FetchRequest> InMemoryRegistry::Requests(const std::string& checksumType,
                                                     const std::string& checksum) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Content{checksumType, checksum});
  if (it == entries_.end()) return {};
  // The return type makes this a copy while the lock is held; a reference could dangle once
  // another Join grows the vector.
  return it->second.Requests();
}

// The count and the erase share one lock, so no request can slip in between. With `handled` 2 and
// a third request joined, 3 > 2 gives false and the entry stays; after answering the third, a call
// with 3 erases it.
bool InMemoryRegistry::RemoveEntry(const std::string& checksumType, const std::string& checksum,
                                   std::size_t handled) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Content{checksumType, checksum});
  // Content that is already gone counts as ended, so a repeated call, or one after Drop, returns
  // true.
  if (it == entries_.end()) return true;
  // A request that joined after the job last looked is still owed an answer: the job goes on.
  if (it->second.Requests().size() > handled) return false;
  entries_.erase(it);
  log_->Debug(checksum, "RemoveEntry: deleted checksum entry %s", checksum);
  return true;
}

void InMemoryRegistry::Drop(const std::string& checksumType, const std::string& checksum) {
  std::lock_guard lock(mu_);
  // Erasing by key returns 0 or 1, so dropping absent content changes nothing and logs nothing.
  if (entries_.erase(Content{checksumType, checksum}) > 0) {
    log_->Debug(checksum, "RemoveEntry: deleted checksum entry %s", checksum);
  }
}

std::size_t InMemoryRegistry::Joined(const std::string& checksumType, const std::string& checksum) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Content{checksumType, checksum});
  // A 0 can also mean a reserved entry nobody has joined; HasContent tells that from no entry.
  return it == entries_.end() ? 0 : it->second.Requests().size();
}

bool InMemoryRegistry::HasContent(const std::string& checksumType, const std::string& checksum) {
  std::lock_guard lock(mu_);
  return entries_.contains(Content{checksumType, checksum});
}

bool InMemoryRegistry::HasURL(const std::string& checksumType, const std::string& checksum,
                              const std::string& url) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Content{checksumType, checksum});
  return it != entries_.end() && it->second.HasURL(url);
}

}  // namespace

// Each call makes a separate registry, so callers see each other's fetches only when they share
// the returned pointer.
std::shared_ptr<Registry> NewRegistry(std::shared_ptr<logger::Log> log) {
  return std::make_shared<InMemoryRegistry>(std::move(log));
}

}  // namespace inflight
