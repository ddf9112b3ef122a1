#include "downloadmanager/disk_budget.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "textfmt/textfmt.h"

namespace downloadmanager {

namespace {
constexpr std::int64_t kMiB = 1 << 20;
}  // namespace

// The reservations of the fetches writing now and the last free-space measure of each volume.
struct DiskBudget::Ledger {
  struct Account {
    std::int64_t written = 0;   // bytes in the file when it last asked
    std::int64_t reserved = 0;  // bytes it may reach without asking (at least `written`)
  };
  struct Measure {
    std::uint64_t free = 0;
    std::chrono::steady_clock::time_point at;
    std::int64_t writtenThen = 0;  // `writtenTotal` when it was taken
  };

  Options options;
  mutable std::mutex m;
  std::unordered_map<std::uint64_t, Account> accounts;
  std::uint64_t nextId = 1;
  std::int64_t writtenTotal = 0;  // bytes every account has grown by, ever
  std::int64_t peak = 0;
  std::map<std::string, Measure> measures;

  std::int64_t reservedLocked() const {
    std::int64_t sum = 0;
    for (const auto& [id, a] : accounts) sum += a.reserved;
    return sum;
  }
  // What the other fetches have reserved and not written yet.
  std::int64_t outstandingOthersLocked(std::uint64_t self) const {
    std::int64_t sum = 0;
    for (const auto& [id, a] : accounts) {
      if (id != self) sum += std::max<std::int64_t>(a.reserved - a.written, 0);
    }
    return sum;
  }
  // The volume's free bytes now: the last measure, less what fetches wrote since. None when the
  // system cannot tell (then only the cap bounds a fetch, as the size probe does).
  std::optional<std::int64_t> freeLocked(const std::string& path, bool fresh) {
    const auto now = std::chrono::steady_clock::now();
    auto it = measures.find(path);
    if (fresh || it == measures.end() || now - it->second.at >= options.measureAge) {
      auto free = options.env->FreeDiskSpace(path);
      if (!free) return std::nullopt;
      it = measures.insert_or_assign(path, Measure{*free, now, writtenTotal}).first;
    }
    const auto free = static_cast<std::int64_t>(
        std::min<std::uint64_t>(it->second.free, std::numeric_limits<std::int64_t>::max()));
    return free - (writtenTotal - it->second.writtenThen);
  }
  // Whether the account `self` may reserve `reserved` bytes while it holds `written`, against the
  // volume's free space less the reserve and what the other fetches still have to write. On a no,
  // the room there was (free bytes, held for others) for the message.
  bool fitsLocked(std::uint64_t self, const std::string& path, std::int64_t written,
                  std::int64_t reserved, bool fresh, std::int64_t& free, std::int64_t& others) {
    auto f = freeLocked(path, fresh);
    if (!f) return true;
    free = *f;
    others = outstandingOthersLocked(self);
    return others + std::max<std::int64_t>(reserved - written, 0) <= free - options.reserve;
  }
  void noteLocked() { peak = std::max(peak, reservedLocked()); }
};

namespace {

errors::Error tooLarge(std::string text) {
  return errors::Error::Wrap(std::move(text), downloader::ErrBodyTooLarge());
}

class Account final : public downloader::WriteAccount {
 public:
  Account(std::shared_ptr<DiskBudget::Ledger> ledger, std::uint64_t id, DiskBudget::Limits limits)
      : ledger_(std::move(ledger)), id_(id), limits_(std::move(limits)) {}
  ~Account() override {
    std::lock_guard lock(ledger_->m);
    ledger_->accounts.erase(id_);
  }

  errors::Result<std::int64_t> Grow(std::int64_t written, std::int64_t need) override {
    auto& L = *ledger_;
    const std::int64_t most = DiskBudget::MaxPackageBytes(limits_.capMB);
    std::lock_guard lock(L.m);
    auto& a = L.accounts.at(id_);
    L.writtenTotal += std::max<std::int64_t>(written - a.written, 0);
    a.written = std::max(a.written, written);
    if (most >= 0 && need > most) {
      return errors::Fail(tooLarge(textfmt::Sprintf(
          "download package body passed %d bytes, MaxAllowed size is %dMB", most, limits_.capMB)));
    }
    // Within what it reserved, the fetch only tells how far it is; past it, it reserves the next
    // step.
    const std::int64_t step = std::max<std::int64_t>(written + L.options.step, need);
    if (need <= a.reserved) return std::min(a.reserved, std::max(step, need));
    std::int64_t want = most >= 0 ? std::min(step, most) : step;
    std::int64_t free = 0, others = 0;
    bool fits = L.fitsLocked(id_, limits_.volumePath, written, want, false, free, others);
    if (!fits) {
      want = need;  // the step does not fit; the bytes in hand may
      fits = L.fitsLocked(id_, limits_.volumePath, written, want, false, free, others) ||
             L.fitsLocked(id_, limits_.volumePath, written, want, true, free, others);
    }
    if (!fits) {
      return errors::Fail(errors::Error::Wrap(
          textfmt::Sprintf(
              "gateway does not have enough space to go on fetching package, disc space free %d "
              "bytes, "
              "%d bytes kept free, %d bytes held for other fetches, package size so far %d bytes",
              free, L.options.reserve, others, need),
          downloader::ErrNoDiskSpace()));
    }
    a.reserved = want;
    L.noteLocked();
    return want;
  }

 private:
  std::shared_ptr<DiskBudget::Ledger> ledger_;
  const std::uint64_t id_;
  const DiskBudget::Limits limits_;
};

class Budget final : public downloader::WriteBudget {
 public:
  Budget(std::shared_ptr<DiskBudget::Ledger> ledger, DiskBudget::Limits limits)
      : ledger_(std::move(ledger)), limits_(std::move(limits)) {}

  errors::Result<std::unique_ptr<downloader::WriteAccount>> Open(std::int64_t have,
                                                                 std::int64_t announced) override {
    auto& L = *ledger_;
    const std::int64_t most = DiskBudget::MaxPackageBytes(limits_.capMB);
    if (most >= 0 && announced > most) {
      return errors::Fail(
          tooLarge(textfmt::Sprintf("download package size is %dMB, MaxAllowed size is %dMB",
                                    announced / kMiB, limits_.capMB)));
    }
    const std::int64_t reserved = std::max(have, announced);
    std::lock_guard lock(L.m);
    const std::uint64_t id = L.nextId++;
    std::int64_t free = 0, others = 0;
    if (announced > have &&
        !L.fitsLocked(id, limits_.volumePath, have, reserved, false, free, others) &&
        !L.fitsLocked(id, limits_.volumePath, have, reserved, true, free, others)) {
      return errors::Fail(errors::Error::Wrap(
          textfmt::Sprintf("gateway does not have enough space to fetch package, disc space free "
                           "%d bytes, %d bytes kept "
                           "free, %d bytes held for other fetches, package size %d bytes",
                           free, L.options.reserve, others, announced),
          downloader::ErrNoDiskSpace()));
    }
    L.accounts[id] = Ledger::Account{have, reserved};
    L.noteLocked();
    return std::unique_ptr<downloader::WriteAccount>(
        std::make_unique<Account>(ledger_, id, limits_));
  }

 private:
  using Ledger = DiskBudget::Ledger;
  std::shared_ptr<Ledger> ledger_;
  const DiskBudget::Limits limits_;
};

}  // namespace

DiskBudget::DiskBudget(Options options) : ledger_(std::make_shared<Ledger>()) {
  if (!options.env) options.env = platform::Env::Default();
  options.step = std::max<std::int64_t>(options.step, 1);
  ledger_->options = std::move(options);
}

std::shared_ptr<downloader::WriteBudget> DiskBudget::For(Limits limits) {
  return std::make_shared<Budget>(ledger_, std::move(limits));
}

std::int64_t DiskBudget::Reserved() const {
  std::lock_guard lock(ledger_->m);
  return ledger_->reservedLocked();
}

std::int64_t DiskBudget::PeakReserved() const {
  std::lock_guard lock(ledger_->m);
  return ledger_->peak;
}

std::int64_t DiskBudget::MaxPackageBytes(std::int64_t capMB) {
  if (capMB < 0) return -1;
  // A size probe refuses from (cap + 1) MiB on; a body is held to the same.
  if (capMB >= std::numeric_limits<std::int64_t>::max() / kMiB - 1) return -1;
  return (capMB + 1) * kMiB - 1;
}

}  // namespace downloadmanager
