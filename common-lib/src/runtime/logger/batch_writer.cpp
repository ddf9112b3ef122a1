#include "runtime/logger/batch_writer.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace logger {

BatchWriter::BatchWriter(std::shared_ptr<io::WriteCloser> out, bool ownsOut, std::size_t limit,
                         bool held, std::optional<DropPolicy> drops)
    : limit_(limit == 0 ? 1 : limit),
      drops_(std::move(drops)),
      out_(std::move(out)),
      ownsOut_(ownsOut),
      queue_(kGather, held) {
  queue_.Start([this](Queue::Round& round) { return WriteRound(round); });
}

BatchWriter::~BatchWriter() { (void)Close(); }

errors::Result<std::size_t> BatchWriter::Write(std::span<const char> record) {
  const Clock::rep at = Clock::now().time_since_epoch().count();
  const bool queued = queue_.Add([&](Queued& q) {
    // A full slot makes the logger wait, or drops the record; a record larger than the bound waits
    // for an empty slot (or is dropped unless the slot is empty).
    const std::size_t before = q.bytes.size();
    if (q.full || (before != 0 && before + record.size() > limit_)) {
      if (!drops_) return util::Added::kNoRoom;
      q.full = true;
      noteDrops(at, 1);
      return util::Added::kWakeIfIdle;
    }
    q.bytes.append(record.data(), record.size());
    q.entries.push_back({at, record.size()});
    held_.fetch_add(record.size());
    // A slot that has just filled past half cuts the writer task's gathering short.
    const bool half = before < limit_ / 2 && before + record.size() >= limit_ / 2;
    return half ? util::Added::kUrgently : util::Added::kWakeIfIdle;
  });
  if (queued) return record.size();
  if (drops_) {
    // After Close a record would be written in the logging thread, which the destination may hold
    // up: it is counted for the writer that follows instead.
    noteDrops(at, 1);
    return record.size();
  }
  // After Close: written directly, once everything queued before it is out.
  return queue_.AfterClose([&] { return out_->Write(record); });
}

errors::Error BatchWriter::Flush(std::chrono::milliseconds limit) {
  if (!queue_.Flush(limit)) {
    return errors::Error::New("log records still queued after " + std::to_string(limit.count()) +
                              " ms");
  }
  std::lock_guard lock(failedMu_);
  return std::exchange(failed_, errors::Error());
}

void BatchWriter::Release() { queue_.Release(); }

errors::Error BatchWriter::Close() {
  // A destination that takes nothing for the grace has its write ended, so that Close, and the
  // thread that replaces or stops the logger's writer, never wait on the reader at its other end;
  // what could not be written counts as dropped.
  if (drops_ && !queue_.Flush(drops_->closeGrace) && drops_->release) drops_->release();
  if (!queue_.Close()) return {};
  errors::Error err;
  {
    std::lock_guard lock(failedMu_);
    err = std::exchange(failed_, errors::Error());
  }
  if (ownsOut_) {
    if (auto closeErr = queue_.AfterClose([&] { return out_->Close(); }); closeErr && !err)
      err = closeErr;
  }
  return err;
}

bool BatchWriter::WriteRound(Queue::Round& round) {
  const bool closing = round.Closing();
  // The cut comes after the round began, so that the records of a Flush waiting for it are in it.
  Clock::rep cut = std::numeric_limits<Clock::rep>::max();
  if (!closing) {
    const Clock::rep begun = Clock::now().time_since_epoch().count();
    do {
      cut = Clock::now().time_since_epoch().count();
    } while (cut <= begun);
  }
  // The slots' buffers are swapped with the emptied ones of the previous round, so their room is
  // kept.
  round.Take([&](std::size_t i, Queued& q) {
    takenBytes_[i].swap(q.bytes);
    takenEntries_[i].swap(q.entries);
    q.full = false;
  });

  // Back in the order the records were logged. A record logged before the cut whose thread was
  // still queueing it when its slot was taken comes next round; any record that was logged after it
  // had been queued (and might follow from it) carries a later time, so it waits for the next round
  // too. Records stamped alike keep the order they were queued in, as one thread's records do.
  struct Piece {
    Clock::rep at;
    const char* data;
    std::size_t size;
    bool note = false;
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
  // The note of the records dropped so far stands among the others where the first of them was
  // dropped: after the records logged before it, before those logged since.
  std::string note;
  std::uint64_t noted = 0;
  const Clock::rep dropAt = drops_ ? firstDrop_.load() : 0;
  if (dropAt != 0 && (closing || dropAt < cut)) {
    firstDrop_.store(0);
    if (const std::uint64_t n = dropped_.exchange(0); n != 0) {
      note = drops_->note ? drops_->note(n) : std::string();
      pieces.push_back({dropAt, note.data(), note.size(), true});
      noted = n;
    }
  }
  const auto earlier = [](const Piece& a, const Piece& b) { return a.at < b.at; };
  if (!std::is_sorted(pieces.begin(), pieces.end(), earlier))
    std::stable_sort(pieces.begin(), pieces.end(), earlier);

  batch_.clear();
  std::uint64_t records = 0;  // records written, the note aside
  std::string nextCarry;
  std::vector<Entry> nextCarried;
  for (const Piece& p : pieces) {
    if (closing || p.at < cut) {
      batch_.append(p.data, p.size);
      records += p.note ? 0 : 1;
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

  const std::size_t written = batch_.size() - note.size();  // a note made now is always written now
  if (!batch_.empty()) {
    if (auto done = out_->Write(std::span<const char>(batch_.data(), batch_.size())); !done) {
      // Lost with the write, so the next note tells of them too.
      if (drops_ && noted + records != 0) noteDrops(cut, noted + records);
      std::lock_guard lock(failedMu_);
      if (!failed_) failed_ = done.error();
    }
  }
  held_.fetch_sub(written);
  return !carried_.empty();
}

}  // namespace logger
