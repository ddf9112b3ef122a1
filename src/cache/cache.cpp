#include "cache/cache.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include "localdb/sqlite_database.h"
#include "runtime/util/fault.h"
#include "textfmt/textfmt.h"
#include "wire/codes.h"

namespace cache {

namespace {

// A record the catalogue refuses, whether added alone or loaded with the others.
constexpr std::string_view kSaveFailed = "Failed to save package: %v. Error %v";

using gateway::PackageDetails;

errors::Error packageNotFound(const std::string& fileLocation) {
  return errors::Error::Wrap(
      textfmt::Sprintf("Package not found in db, file location : %s", fileLocation),
      model::ErrPackageNotFound());
}

const errors::Error& notBuilt() {
  static const errors::Error e = errors::Error::New("in-memory database is not initialized");
  return e;
}

// The stored records of a snapshot as a package list, decoded a batch at a time: the database
// write reads them in order, and decoding them all first would double the catalogue's memory for
// the length of the write.
class DecodedRecords final : public gateway::PackageSource {
 public:
  explicit DecodedRecords(std::vector<RecordRef> recs) : recs_(std::move(recs)) {}
  std::size_t size() const override { return recs_.size(); }
  const PackageDetails& at(std::size_t i) const override {
    if (i < first_ || i >= first_ + batch_.size()) {
      first_ = i - i % kBatch;
      const std::size_t end = std::min(recs_.size(), first_ + kBatch);
      batch_.clear();
      for (std::size_t k = first_; k < end; ++k) batch_.push_back(recs_[k]->Decode());
    }
    return batch_[i - first_];
  }

 private:
  static constexpr std::size_t kBatch = 256;
  std::vector<RecordRef> recs_;
  mutable std::size_t first_ = 0;
  mutable std::vector<PackageDetails> batch_;
};

}  // namespace

std::chrono::seconds SyncPeriod(std::chrono::seconds configured) {
  return std::max(configured, kMinSyncPeriod);
}

MemoryCatalogue::MemoryCatalogue(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg,
                                 GatewayDbSource localDb)
    : logger_(logger::OrDiscard(std::move(log))),
      cfg_(std::move(cfg)),
      localDb_(std::move(localDb)) {}

errors::Error MemoryCatalogue::Init() {
  if (store() != nullptr) return {};
  std::lock_guard lock(initMu_);
  if (store() != nullptr) return {};
  try {
    auto built = Table::New(PackageDetailsSchema());
    // A failed build leaves the store absent; the next call tries again.
    if (!built)
      return textfmt::Errorf("Failed to initialize in-memory database with error: %v",
                             built.error());
    table_ = std::move(*built);
    dbHandle_.store(table_.get(), std::memory_order_release);
  } catch (...) {
    logger_->Error(config::kTxn, wire::kCacheInitFailed,
                   "in-memory init: crashed with : %v error and trace is : %s",
                   util::FaultText(std::current_exception()), util::StackTrace());
  }
  return {};
}

errors::Result<Snapshot> MemoryCatalogue::snapshot() const {
  Table* t = store();
  if (t == nullptr) return errors::Fail(notBuilt());
  return t->Read();
}

errors::Error MemoryCatalogue::put(PackageDetails pkg, std::string_view failure) {
  if (auto err = Init()) return err;
  Table* t = store();
  if (t == nullptr) return textfmt::Errorf(failure, pkg, notBuilt());
  // A refused record is left in pkg for the message.
  if (auto err = t->Insert(std::move(pkg))) return textfmt::Errorf(failure, pkg, err);
  return {};
}

errors::Error MemoryCatalogue::AddPackageRecord(PackageDetails pkg, const gateway::Transaction&) {
  return put(std::move(pkg), kSaveFailed);
}

errors::Error MemoryCatalogue::UpdatePackageRecord(PackageDetails pkg,
                                                   const gateway::Transaction&) {
  return put(std::move(pkg), "Failed to update package: %v. Error %v");
}

errors::Error MemoryCatalogue::DeletePackageRecord(const PackageDetails& pkg,
                                                   const gateway::Transaction&) {
  if (auto err = Init()) return err;
  Table* t = store();
  errors::Error err = t == nullptr ? notBuilt() : t->Delete(pkg.FileLocation);
  if (err) return textfmt::Errorf("Failed to delete package: %v. Error %v", pkg, err);
  return {};
}

errors::Result<PackageDetails> MemoryCatalogue::UpdatePackageRecordFunc(
    const std::string& fileLocation, std::function<errors::Error(PackageDetails&)> mutate,
    const gateway::Transaction&) {
  if (auto err = Init()) return errors::Fail(err);
  Table* t = store();
  if (t == nullptr)
    return errors::Fail(textfmt::Errorf("Failed to get package. Error %v", notBuilt()));
  bool mutateFailed = false;
  PackageDetails attempted;
  auto res = t->Modify(fileLocation, [&](PackageDetails& p) {
    errors::Error e = mutate ? mutate(p) : errors::Error();
    mutateFailed = static_cast<bool>(e);
    attempted = p;
    return e;
  });
  if (res) return res;
  if (mutateFailed) return errors::Fail(res.error());
  if (res.error().Is(ErrNotFound())) return errors::Fail(packageNotFound(fileLocation));
  return errors::Fail(
      textfmt::Errorf("Failed to update package: %v. Error %v", attempted, res.error()));
}

errors::Result<Snapshot> MemoryCatalogue::readable() {
  if (auto err = Init()) return errors::Fail(err);
  auto snap = snapshot();
  if (!snap) return errors::Fail(textfmt::Errorf("Failed to get package. Error %v", snap.error()));
  return snap;
}

errors::Result<PackageDetails> MemoryCatalogue::GetPackageRecord(const std::string& fileLocation,
                                                                 const gateway::Transaction&) {
  const auto snap = readable();
  if (!snap) return errors::Fail(snap.error());
  const detail::Record* p = snap->Find(fileLocation);
  if (p == nullptr) return errors::Fail(packageNotFound(fileLocation));
  return p->Decode();
}

bool MemoryCatalogue::ViewPackageRecord(const std::string& fileLocation,
                                        const gateway::Transaction&,
                                        const std::function<void(const model::PackageView&)>& fn) {
  // The record is read where the snapshot holds it: no reference of its own is taken, so threads
  // looking up the same package do not pass its count between them.
  const auto snap = readable();
  const detail::Record* p = snap ? snap->Find(fileLocation) : nullptr;
  if (p == nullptr) return false;
  char buf[256];  // a checksum kept as bytes is written back as text here (SHA-512: 128 characters)
  std::string spill;
  fn(model::PackageView{p->Status(), p->Deleted(), p->Filename(), p->DownloadPath(),
                        p->HashAlgorithm(), p->ChecksumText(buf, spill), p->RequestedURL()});
  return true;
}

errors::Result<std::vector<PackageDetails>> MemoryCatalogue::collect(
    const std::function<bool(const detail::Record&)>& keep) const {
  auto snap = snapshot();
  if (!snap) return errors::Fail(snap.error());
  // Filtered on the stored form; only the matches are decoded.
  std::vector<PackageDetails> out;
  snap->ForEachShared([&](const RecordRef& r) {
    if (keep(*r)) out.push_back(r->Decode());
    return true;
  });
  return out;
}

errors::Result<std::vector<PackageDetails>> MemoryCatalogue::GetPackageRecordsUnder(
    const std::string& prefix) {
  auto snap = snapshot();
  if (!snap) return errors::Fail(snap.error());
  std::vector<PackageDetails> out;
  snap->ForEachWithPrefix(prefix, [&](const RecordRef& r) {
    out.push_back(r->Decode());
    return true;
  });
  return out;
}

errors::Result<std::size_t> MemoryCatalogue::SettleFutureTimes(util::Time now) {
  auto snap = snapshot();
  if (!snap) return errors::Fail(snap.error());
  std::vector<std::string> future;
  snap->ForEachShared([&](const RecordRef& r) {
    if (r->DownloadTime() > now || r->LastAccessed() > now)
      future.emplace_back(std::string(r->KeyHead()) + std::string(r->KeyTail()));
    return true;
  });
  std::size_t settled = 0;
  for (const auto& key : future) {
    // The record as it is at the write: one changed meanwhile keeps its change.
    auto res = store()->Modify(key, [now](PackageDetails& p) {
      return model::SettleFutureTimes(p, now) ? errors::Error()
                                              : errors::Error::New("settled meanwhile");
    });
    if (res) ++settled;
  }
  return settled;
}

errors::Result<std::vector<PackageDetails>> MemoryCatalogue::GetAllHostedPackages() {
  return collect([](const detail::Record& r) { return r.Status() == gateway::kStatusDownloaded; });
}

errors::Result<std::vector<PackageDetails>> MemoryCatalogue::GetAllBlacklistedPackages() {
  return collect([](const detail::Record& r) { return r.Status() == gateway::kStatusBlacklisted; });
}

errors::Result<std::vector<PackageDetails>> MemoryCatalogue::GetAllDeletedPackages() {
  auto all = collect([](const detail::Record& r) { return r.Deleted(); });
  if (!all) return all;
  std::stable_sort(all->begin(), all->end(), [](const PackageDetails& a, const PackageDetails& b) {
    return a.LastAccessedTimeStampUTC < b.LastAccessedTimeStampUTC;
  });
  return all;
}

errors::Result<std::vector<PackageDetails>> MemoryCatalogue::GetStaleDownloadingPackages(
    util::Time cutOff) {
  // Asked for every minute or so: with no download in progress the walk of a catalogue of a million
  // records is skipped.
  if (Table* t = store(); t != nullptr && !t->MayHoldText(gateway::kStatusDownloading))
    return std::vector<PackageDetails>{};
  const std::int64_t cut = util::UnixSeconds(cutOff);
  return collect([cut](const detail::Record& r) {
    return r.Status() == gateway::kStatusDownloading && util::UnixSeconds(r.DownloadTime()) < cut;
  });
}

errors::Result<std::vector<PackageDetails>> MemoryCatalogue::GetAllOldPackages(std::int64_t limit,
                                                                               util::Time cutOff) {
  auto snap = snapshot();
  if (!snap) return errors::Fail(snap.error());
  if (limit < -1 || limit == 0) return std::vector<PackageDetails>{};
  const std::int64_t cut = util::UnixSeconds(cutOff);
  // Matches are gathered as stored records and only the returned ones are decoded: purging by
  // size asks for one record at a time.
  std::vector<RecordRef> matches;
  snap->ForEachShared([&](const RecordRef& p) {
    if (!p->Deleted() && util::UnixSeconds(p->LastAccessed()) < cut) matches.push_back(p);
    return true;
  });
  // Least recently accessed first; equal times keep the id order.
  auto older = [](const RecordRef& a, const RecordRef& b) {
    if (a->LastAccessed() != b->LastAccessed()) return a->LastAccessed() < b->LastAccessed();
    return detail::Record::CompareKeys(*a, *b) < 0;
  };
  const std::size_t n =
      limit == -1 ? matches.size()
                  : std::min<std::size_t>(static_cast<std::size_t>(limit), matches.size());
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(n),
                    matches.end(), older);
  std::vector<PackageDetails> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(matches[i]->Decode());
  return out;
}

namespace {

// Encodes the rows of a load on a thread of its own while the caller reads the next ones: reading
// and encoding each take about half of a load, which at a million records is most of the start.
// Rows travel in batches whose records are reused, so the hand-over allocates nothing once the
// first batches have been filled. The thread is joined by Finish or, at the latest, the destructor.
class LoadEncoder {
 public:
  LoadEncoder(Table& table, std::shared_ptr<logger::Log> log, std::string downloadDir)
      : table_(table), log_(std::move(log)), downloadDir_(std::move(downloadDir)) {
    for (auto& b : batches_) free_.push_back(&b);
    current_ = takeFree();
    worker_ = std::thread([this] { run(); });
  }
  ~LoadEncoder() { join(); }

  void Add(const PackageDetails& rec) {
    Batch& b = *current_;
    if (b.used == b.recs.size()) b.recs.emplace_back();
    b.recs[b.used++] = rec;  // into the room the slot kept from its last row
    if (b.used == kBatchRecords) {
      hand(current_);
      current_ = takeFree();
    }
  }

  // Encodes what is left; then `loaded` holds the records and `changed` the locations whose rows
  // the next sync is to write: rows refused (removed then) and rows brought to the current form.
  // A fault of the encoding is thrown here, on the caller's thread.
  void Finish() {
    if (current_ != nullptr && current_->used > 0) hand(current_);
    current_ = nullptr;
    join();
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
  }
  std::vector<RecordRef> loaded;
  std::vector<std::string> changed;

 private:
  static constexpr std::size_t kBatchRecords = 512;
  struct Batch {
    std::vector<PackageDetails> recs;
    std::size_t used = 0;
  };

  Batch* takeFree() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    Batch* b = free_.back();
    free_.pop_back();
    return b;
  }
  void hand(Batch* b) {
    {
      std::lock_guard lock(mu_);
      full_.push_back(b);
    }
    cv_.notify_all();
  }
  void join() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void run() {
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !full_.empty() || done_; });
        if (full_.empty()) return;
        b = full_.front();
        full_.pop_front();
      }
      // A fault (out of memory) is handed to the caller by Finish; the batches still in flight are
      // taken back unread, so the reading side never waits for a worker that stopped.
      if (!fault_) {
        try {
          for (std::size_t i = 0; i < b->used; ++i) encode(b->recs[i]);
        } catch (...) {
          fault_ = std::current_exception();
        }
      }
      b->used = 0;
      {
        std::lock_guard lock(mu_);
        free_.push_back(b);
      }
      cv_.notify_all();
    }
  }
  void encode(const PackageDetails& rec) {
    if (rec.DownloadPath.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
      // A row in the form from before download folders were recorded, written after the start-up
      // check last found every row current (by an older version of the gateway): brought to the
      // current form as that check's rewrite would, and written so at the next sync.
      const PackageDetails current =
          localdb::NormalizePackageLocations(downloadDir_, {rec}).front();
      if (current.FileLocation != rec.FileLocation) {
        if (auto prepared = table_.Prepare(current)) {
          loaded.push_back(std::move(*prepared));
          changed.push_back(rec.FileLocation);
          changed.push_back(current.FileLocation);
          return;
        }
      }
    }
    auto prepared = table_.Prepare(rec);
    if (prepared) {
      loaded.push_back(std::move(*prepared));
      return;
    }
    log_->Error(config::kTxn, wire::kFailedToAddRecord,
                "Failed to save in-memory packaages with error %v",
                textfmt::Errorf(kSaveFailed, rec, prepared.error()));
    changed.push_back(rec.FileLocation);
  }

  Table& table_;
  std::shared_ptr<logger::Log> log_;
  const std::string downloadDir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Batch, 4> batches_;
  std::vector<Batch*> free_;
  std::deque<Batch*> full_;
  Batch* current_ = nullptr;
  bool done_ = false;
  std::exception_ptr fault_;  // written by the worker, read after it is joined
  std::thread worker_;
};

}  // namespace

errors::Error MemoryCatalogue::ReadFromLocalDB() {
  logger_->Debug(config::kTxn, "================= LOAD LOCAL DB INIT =================");
  if (auto err = Init()) return textfmt::Errorf("ReadFromLocalDB: failed with error : %v", err);
  Table* t = store();
  if (t == nullptr) return textfmt::Errorf("ReadFromLocalDB: failed with error : %v", notBuilt());
  // The rows are encoded as they are read and the table is built from all of them at once: no
  // list of every record in full beside the table, and no tree rebuilt once per record.
  LoadEncoder encoder(*t, logger_, cfg_ ? cfg_->DownloadPath : std::string());
  std::size_t rows = 0;
  auto db = localDb_();
  // The rows come from this file; should it be replaced during the load (found damaged), the first
  // sync writes the whole catalogue to the new one.
  const std::uint64_t generation = db->FileGeneration();
  auto err = db->ForEachPackageRecord(
      [&](const PackageDetails& rec) {
        ++rows;
        encoder.Add(rec);
      },
      gateway::Transaction{});
  encoder.Finish();
  // The cause is kept: a file locked by another process is waited for by the caller.
  if (err)
    return errors::Error::Wrap(
        textfmt::Sprintf("Failed to locd packaages from local-db with error %v", err), err);
  {
    std::lock_guard lock(syncMu_);
    writtenGeneration_ = generation;
  }
  logger_->Debug(config::kTxn, "Number of packages found in SQLITE DB is: %v", rows);
  t->InsertAll(std::move(encoder.loaded));
  // A row the catalogue refuses has no record: the next sync removes it, as a sync of the whole
  // catalogue would, instead of refusing it again at every start.
  t->MarkChanged(encoder.changed);
  logger_->Debug(config::kTxn, "================= LOAD LOCAL DB DONE =================");
  return {};
}

errors::Error MemoryCatalogue::FinalSyncToLocalDB() {
  std::lock_guard lock(syncMu_);
  if (finalSynced_) return {};
  finalSynced_ = true;
  return syncPass();
}

errors::Error MemoryCatalogue::writeToLocalDB() {
  std::lock_guard lock(syncMu_);
  if (finalSynced_) {
    logger_->Debug(config::kTxn,
                   "The catalogue has had its last sync: the SQLITE DB is left as it is");
    return {};
  }
  return syncPass();
}

errors::Error MemoryCatalogue::syncPass() {
  Table* t = nullptr;
  Changes taken;
  bool handedBack = false;
  // Changes that did not reach the database are counted again, for the next pass.
  auto handBack = [&] {
    if (t != nullptr && !handedBack) t->MarkChanged(taken.keys);
    handedBack = true;
  };
  // Every record of the snapshot, for a database file that holds none of them.
  auto writeWhole = [&](model::GatewayDb& db, const Snapshot& snap) -> errors::Error {
    for (int tries = 0; tries < 2; ++tries) {
      const std::uint64_t generation = db.FileGeneration();
      std::vector<RecordRef> all;
      snap.ForEachShared([&](const RecordRef& r) {
        all.push_back(r);
        return true;
      });
      const DecodedRecords records(std::move(all));
      logger_->Info(config::kTxn,
                    "The SQLITE DB file is new: writing the whole catalogue to it, %v packages",
                    records.size());
      if (auto err = db.AddAllPackageRecords(records, gateway::Transaction{})) return err;
      // Replaced once more while it was written: the rows went to the file before.
      if (db.FileGeneration() == generation) {
        writtenGeneration_ = generation;
        return {};
      }
    }
    return errors::Error::New(
        "the database file was replaced while the whole catalogue was written to it");
  };
  try {
    auto db = localDb_();
    if (auto err = Init()) return textfmt::Errorf("writeToLocalDB: failed with error : %v", err);
    t = store();
    if (t == nullptr)
      return textfmt::Errorf("writeToLocalDB: failed to get package_details with error : %v",
                             notBuilt());
    // A file gone since the last pass is made anew before anything is written.
    if (auto err = db->EnsureFile())
      return textfmt::Errorf("writeToLocalDB: failed with error : %v", err);
    taken = t->TakeChanges();
    if (db->FileGeneration() != writtenGeneration_) {
      errors::Error err = writeWhole(*db, taken.snapshot);
      if (err) handBack();
      return err;
    }
    if (taken.keys.empty()) {
      logger_->Debug(config::kTxn,
                     "No package changed since the last sync: the SQLITE DB is left as it is");
      return {};
    }
    const std::uint64_t generation = db->FileGeneration();
    // Each taken key is written as the snapshot holds it: its record replaces the row, or the row
    // goes when there is no record any more. The records are decoded a batch at a time.
    std::vector<RecordRef> changed;
    std::vector<std::string> removed;
    for (const auto& key : taken.keys) {
      if (RecordRef r = taken.snapshot.Get(key)) {
        changed.push_back(std::move(r));
      } else {
        removed.push_back(key);
      }
    }
    const DecodedRecords records(std::move(changed));
    logger_->Debug(config::kTxn,
                   "Number of packages written to the SQLITE DB is: %v, removed from it: %v",
                   records.size(), removed.size());
    errors::Error err = db->WritePackageChanges(records, removed, gateway::Transaction{});
    // The changes went to a file made anew meanwhile (the old one damaged or gone): it is given
    // the rest of the catalogue in this pass.
    if (db->FileGeneration() != generation) err = writeWhole(*db, taken.snapshot);
    if (err) handBack();
    return err;
  } catch (...) {
    handBack();
    logger_->Error(config::kTxn, wire::kFailedToWriteToSQLite,
                   "panic in writeToLocalDB, failed with error: %s, stack trace is %s",
                   util::FaultText(std::current_exception()), util::StackTrace());
    return {};
  }
}

void MemoryCatalogue::WriteToLocalDB(const contextutil::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  // The schedule outlives one loop: a reload stops this loop and starts the next one, and putting
  // the sync off by a whole period at every reload would keep finished downloads out of the
  // database (and lose them to a crash) for as long as reloads keep coming.
  if (lastSync_.load() == Clock::time_point{}) lastSync_.store(Clock::now());
  for (;;) {
    // The period is read from this instance's record at each pass; see kMinSyncPeriod.
    const auto period = SyncPeriod(cfg_ ? cfg_->DBSyncTimeInSeconds : std::chrono::seconds(0));
    if (!ctx.SleepFor(lastSync_.load() + period - Clock::now())) return;
    try {
      logger_->Debug(config::kTxn,
                     "================= MEMORY TO SQLITE SYNC INITIALIZED =================");
      if (auto err = writeToLocalDB()) {
        logger_->Error(config::kTxn, wire::kWriteToLocalDBFailed,
                       "Failed to save in-memory packaages to local-db with error %v", err);
      }
      logger_->Info(config::kTxn, "================= MEMORY TO SQLITE SYNC DONE =================");
    } catch (...) {
      // A fault outside the sync itself must not end the loop (or the process); the next pass
      // follows.
      logger_->Error(config::kTxn, wire::kFailedToWriteToSQLite,
                     "panic in writeToLocalDB, failed with error: %s, stack trace is %s",
                     util::FaultText(std::current_exception()), util::StackTrace());
    }
    lastSync_.store(Clock::now());
  }
}

}  // namespace cache
