#include "runtime/logger/batch_writer.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "runtime/util/sync.h"

namespace logger {

BatchWriter::BatchWriter(std::shared_ptr<io::WriteCloser> out, bool ownsOut, std::size_t limit, bool held)
    : limit_(limit == 0 ? 1 : limit), held_(held), out_(std::move(out)), ownsOut_(ownsOut) {
  task_ = std::thread([this] { Run(); });
}

BatchWriter::~BatchWriter() { (void)Close(); }

errors::Result<std::size_t> BatchWriter::Write(std::span<const char> record) {
  const Clock::rep at = Clock::now().time_since_epoch().count();
  Slot& slot = slots_.Mine();
  for (;;) {
    {
      auto lock = util::LockBriefly(slot.mu);
      if (slot.closed) break;
      // A full slot makes the logger wait; a record larger than the bound waits for an empty one.
      const std::size_t before = slot.bytes.size();
      if (before == 0 || before + record.size() <= limit_) {
        slot.bytes.append(record.data(), record.size());
        slot.entries.push_back({at, record.size()});
        lock.unlock();
        // Most records cost a copy and no system call: the writer task is woken only when it
        // sleeps with nothing to do, or when a slot has just filled past half while it gathers.
        const bool half = before < limit_ / 2 && before + record.size() >= limit_ / 2;
        if (half || idle_.load()) Kick(half);
        return record.size();
      }
    }
    std::unique_lock lock(mu_);
    const std::uint64_t seen = rounds_;
    kicked_ = urgent_ = true;
    work_.notify_one();
    room_.wait(lock, [&] { return rounds_ != seen || closed_; });
  }
  // After Close: written directly, once everything queued before it is out.
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_; });
  }
  std::lock_guard late(lateMu_);
  return out_->Write(record);
}

void BatchWriter::Kick(bool urgent) {
  std::lock_guard lock(mu_);
  kicked_ = true;
  urgent_ = urgent_ || urgent;
  work_.notify_one();
}

errors::Error BatchWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const Clock::rep asked = Clock::now().time_since_epoch().count();
  const auto done = [&] { return doneBefore_ > asked || closed_; };
  flushAt_ = std::max(flushAt_, asked);
  ++flushing_;  // the writer task stops gathering
  kicked_ = true;
  work_.notify_one();
  bool passed = true;
  if (limit == std::chrono::milliseconds::max()) {
    room_.wait(lock, done);
  } else {
    passed = room_.wait_for(lock, limit, done);
  }
  --flushing_;
  if (!passed) return errors::Error::New("log records still queued after " + std::to_string(limit.count()) + " ms");
  return std::exchange(failed_, errors::Error());
}

void BatchWriter::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  work_.notify_one();
}

errors::Error BatchWriter::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return {};
    closing_ = true;
  }
  work_.notify_one();
  if (task_.joinable()) task_.join();
  errors::Error err;
  {
    std::lock_guard lock(mu_);
    err = std::exchange(failed_, errors::Error());
  }
  if (ownsOut_) {
    std::lock_guard late(lateMu_);
    if (auto closeErr = out_->Close(); closeErr && !err) err = closeErr;
  }
  return err;
}

void BatchWriter::Run() {
  const auto queued = [&] {
    if (!carried_.empty()) return true;
    for (Slot& s : slots_) {
      std::lock_guard lock(s.mu);
      if (!s.entries.empty()) return true;
    }
    return false;
  };
  std::unique_lock lock(mu_);
  for (;;) {
    // Set before the slots are looked at: a logger that queues after the look sees it and wakes us.
    idle_.store(true);
    work_.wait(lock, [&] { return closing_ || (!held_ && (kicked_ || flushing_ > 0 || queued())); });
    idle_.store(false);
    kicked_ = false;
    if (closing_) break;
    // A moment for a burst to gather: one wake-up and one write call for many records.
    work_.wait_for(lock, kGather, [&] { return closing_ || flushing_ > 0 || urgent_; });
    urgent_ = false;
    if (closing_) break;
    const Clock::rep flushAt = flushAt_;
    lock.unlock();
    // The round's cut comes after the latest Flush call, so that call's records are in it.
    Clock::rep cut = Clock::now().time_since_epoch().count();
    while (cut <= flushAt) cut = Clock::now().time_since_epoch().count();
    WriteRound(cut, false);
    lock.lock();
  }
  lock.unlock();
  WriteRound(std::numeric_limits<Clock::rep>::max(), true);
  lock.lock();
  closed_ = true;
  room_.notify_all();
}

void BatchWriter::WriteRound(Clock::rep cut, bool closing) {
  // The slots' buffers are swapped with the emptied ones of the previous round, so their room is kept.
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& s = slots_[i];
    std::lock_guard hold(s.mu);
    s.closed = closing;
    takenBytes_[i].swap(s.bytes);
    takenEntries_[i].swap(s.entries);
  }
  {
    std::lock_guard lock(mu_);
    ++rounds_;
  }
  room_.notify_all();  // loggers waiting for room in their slot

  // Back in the order the records were logged. A record logged before the cut whose thread was still
  // queueing it when its slot was taken comes next round; any record that was logged after it had
  // been queued (and might follow from it) carries a later time, so it waits for the next round
  // too. Records stamped alike keep the order they were queued in, as one thread's records do.
  struct Piece {
    Clock::rep at;
    const char* data;
    std::size_t size;
  };
  std::vector<Piece> pieces;
  const auto add = [&](const std::string& bytes, const std::vector<Entry>& entries) {
    std::size_t offset = 0;
    for (const Entry& e : entries) {
      pieces.push_back({e.at, bytes.data() + offset, e.size});
      offset += e.size;
    }
  };
  add(carry_, carried_);  // queued before anything taken now
  for (std::size_t i = 0; i < kSlots; ++i) add(takenBytes_[i], takenEntries_[i]);
  const auto earlier = [](const Piece& a, const Piece& b) { return a.at < b.at; };
  if (!std::is_sorted(pieces.begin(), pieces.end(), earlier)) std::stable_sort(pieces.begin(), pieces.end(), earlier);

  batch_.clear();
  std::string nextCarry;
  std::vector<Entry> nextCarried;
  for (const Piece& p : pieces) {
    if (closing || p.at < cut) {
      batch_.append(p.data, p.size);
    } else {
      nextCarry.append(p.data, p.size);
      nextCarried.push_back({p.at, p.size});
    }
  }
  carry_.swap(nextCarry);
  carried_.swap(nextCarried);
  for (std::size_t i = 0; i < kSlots; ++i) {
    takenBytes_[i].clear();
    takenEntries_[i].clear();
  }

  errors::Error err;
  if (!batch_.empty()) {
    if (auto done = out_->Write(std::span<const char>(batch_.data(), batch_.size())); !done) err = done.error();
  }
  {
    // Not put to sleep behind a logger's moment with the lock, so no logger pays for waking it.
    const auto lock = util::LockBriefly(mu_);
    if (err && !failed_) failed_ = err;
    doneBefore_ = cut;
  }
  room_.notify_all();
}

}  // namespace logger
