/*
 * Rereads the hosted files at a limited rate and compares them with their records. RunPass lists
 * the live records, reduces them to one entry per file, and takes each file through the cheap
 * checks first (open, size and time) and the full hash last. The hash pulls its bytes through
 * PacedReader, which asks Pacer for leave before each read, so the rate limit, the progress line
 * and cancellation all act from inside the hashing. One Pass object is shared by the three and
 * carries the counts. Verdicts go to HostedFiles, which updates the records; Run repeats passes
 * until the context ends.
 */
#include "downloadmanager/scrub.h"

#include <algorithm>
#include <map>
#include <span>

#include "checksum/checksum.h"
#include "platform/file.h"
#include "runtime/io/io.h"
#include "runtime/util/ascii.h"
#include "textfmt/textfmt.h"
#include "utils/checksum_algo.h"
#include "utils/layout.h"

namespace downloadmanager {

namespace {

using Clock = std::chrono::steady_clock;
using gateway::PackageDetails;

// Reads are small enough that the rate holds over a fraction of a second, not only on average.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

// Holds the pass's reads to its rate and writes its progress line now and then.
class Pacer {
 public:
  // Keeps references to the context, the log and the pass, so these must outlive it; RunPass and
  // PacedReader go on changing the same pass while its counts are printed here.
  Pacer(const contextutil::Context& ctx, logger::Log& log, std::uint64_t rate,
        Clock::duration every, Scrub::Pass& pass, std::size_t files, std::uint64_t total)
      : ctx_(ctx),
        log_(log),
        rate_(rate),
        every_(every),
        pass_(pass),
        files_(files),
        total_(total) {}

  // Waits until `n` more bytes may be read; false when the context is cancelled meanwhile.
  bool Take(std::size_t n) {
    // Charged as asked for, before the read: the short last read of a file and the one that finds
    // its end count in full here, though not in pass_.bytes.
    taken_ += n;
    // The due time is counted from the start of the pass, not from the last read, so time lost on
    // a slow disk is caught up later. At 1 MiB/s the fourth chunk of 256 KiB is due 1 s after the
    // start; asked for at 0.8 s, it waits 0.2 s.
    const auto due =
        start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                     static_cast<double>(taken_) / static_cast<double>(rate_)));
    const auto now = Clock::now();
    if (now >= nextLine_) {
      nextLine_ = now + every_;
      const double secs = std::chrono::duration<double>(now - start_).count();
      log_.Info(config::kTxn,
                "scrub of hosted files: %d of %d files, %.1f of %.1f MiB read (%.2f MiB/s), %d not "
                "as verified, %d unreadable",
                pass_.files, files_, mib(pass_.bytes), mib(total_),
                secs > 0 ? mib(pass_.bytes) / secs : 0.0, pass_.changed, pass_.unreadable);
    }
    if (now < due) return ctx_.SleepFor(due - now);
    return !ctx_.Done();
  }

  Clock::time_point start() const { return start_; }

 private:
  const contextutil::Context& ctx_;
  logger::Log& log_;
  const std::uint64_t rate_;
  const Clock::duration every_;
  Scrub::Pass& pass_;
  const std::size_t files_;
  const std::uint64_t total_;
  const Clock::time_point start_ = Clock::now();
  // Built from start_ and every_, so it must stay declared after both.
  Clock::time_point nextLine_ = start_ + every_;
  std::uint64_t taken_ = 0;
};

// A cancelled wait and a read error both reach the hash as a failed Read; stopped lets RunPass
// tell them apart.
struct PacedReader final : io::Reader {
  platform::ReadOnlyFile& file;
  Pacer& pacer;
  Scrub::Pass& pass;
  std::uint64_t at = 0;
  bool stopped = false;
  PacedReader(platform::ReadOnlyFile& f, Pacer& p, Scrub::Pass& s) : file(f), pacer(p), pass(s) {}

  errors::Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t want = std::min(buf.size(), kChunk);
    if (!pacer.Take(want)) {
      stopped = true;
      return errors::Fail("the scrub is stopping");
    }
    auto n = file.ReadAt(buf.data(), want, at);
    if (!n) return n;
    if (*n == 0) return errors::Fail(errors::EndOfStream());
    at += *n;
    pass.bytes += *n;
    return n;
  }
};

// What the opened file is: its size and last change; none when the system cannot tell.
errors::Result<HostedFiles::Seen> seenOf(platform::ReadOnlyFile& f) {
  auto size = f.Size();
  if (!size) return errors::Fail(size.error());
  HostedFiles::Seen seen{*size, util::kZeroTime};
  // When the time cannot be told, modified stays kZeroTime, which Differs does not hold against
  // the file. RecordTime brings the time to the precision of the records, without which equal
  // times could compare as different.
  if (auto t = f.ModifiedTime()) seen.modified = RecordTime(*t);
  return seen;
}

}  // namespace

// A null Cfg becomes a default configuration, so config_ is never null. Run returns at once when
// Catalogue or Files is null, but RunPass uses both unchecked.
Scrub::Scrub(Parts parts)
    : log_(logger::OrDiscard(std::move(parts.Logger))),
      config_(parts.Cfg ? std::move(parts.Cfg) : std::make_shared<const config::Config>()),
      catalogue_(std::move(parts.Catalogue)),
      files_(std::move(parts.Files)),
      passPause_(parts.PassPause),
      progressEvery_(parts.ProgressEvery) {}

void Scrub::Run(const contextutil::Context& ctx) {
  if (config_->ScrubRateInMBps <= 0 || !files_ || !catalogue_) {
    log_->Info(config::kTxn, "scrub of hosted files is off");
    return;
  }
  log_->Info(config::kTxn, "scrub of hosted files runs at %d MiB/s, resting %v between passes",
             config_->ScrubRateInMBps,
             std::chrono::duration_cast<std::chrono::seconds>(passPause_));
  while (!ctx.Done()) {
    const Pass pass = RunPass(ctx);
    // A pass that could not list the files does not count as stopped, so it is tried again after
    // the pause.
    if (pass.stopped) return;
    if (!ctx.SleepFor(passPause_)) return;
  }
}

Scrub::Pass Scrub::RunPass(const contextutil::Context& ctx) {
  Pass pass;
  auto hosted = catalogue_->GetAllHostedPackages();
  if (!hosted) {
    log_->Warn(config::kTxn, "scrub of hosted files cannot list them: %v", hosted.error());
    return pass;
  }
  // One read per file, however many records name it; in the order of the folders.
  std::map<std::string, PackageDetails> byFile;
  std::uint64_t total = 0;
  for (auto& rec : *hosted) {
    if (rec.Deleted || rec.Status != gateway::kStatusDownloaded) continue;
    std::string file = utils::PackageFilePath(rec);
    // The first record met for a file stands for it: its algorithm and checksum are the ones used
    // below.
    if (byFile.count(file)) continue;
    // A negative recorded size counts as 0; cast as it is, it would wrap to a huge total.
    total += static_cast<std::uint64_t>(std::max<std::int64_t>(rec.FileSizeInBytes, 0));
    byFile.emplace(std::move(file), std::move(rec));
  }
  // Raised to at least 1 because Pacer divides by the rate, and RunPass can be called without the
  // check in Run.
  const std::uint64_t rate =
      static_cast<std::uint64_t>(std::max<std::int64_t>(config_->ScrubRateInMBps, 1)) * kMiB;
  Pacer pacer(ctx, *log_, rate, progressEvery_, pass, byFile.size(), total);
  const std::string& root = config_->DownloadPath;
  for (const auto& [file, rec] : byFile) {
    if (ctx.Done()) {
      pass.stopped = true;
      break;
    }
    ++pass.files;
    auto opened = platform::OpenReadOnlyBelow(root, file);
    if (!opened) {
      if (opened.error().Is(platform::ErrLinkRefused())) continue;  // never read through a link
      // Counted only when a live record still named the file.
      if (files_->Unreadable(file, opened.error())) ++pass.unreadable;
      continue;
    }
    auto seen = seenOf(**opened);
    if (!seen) {
      if (files_->Unreadable(file, seen.error())) ++pass.unreadable;
      continue;
    }
    // A paced pass can take long, so the records are looked up again here instead of relying on
    // the list; Differs needs at least one.
    const auto recs = files_->RecordsOf(file);
    if (recs.empty()) continue;  // gone since the list was made
    if (auto why = HostedFiles::Differs(recs, *seen)) {
      files_->Changed(file, *seen, *why);
      ++pass.changed;
      continue;
    }
    // A package of type NONE is named by its URL: nothing tells its bytes but their size and time.
    const auto type = utils::ValidateChecksumAlgo(rec.HashAlgorithm);
    if (!type || *type == checksum::NONE()) continue;
    auto svc = checksum::ServiceFor(*type);
    if (!svc) continue;
    PacedReader reader(**opened, pacer, pass);
    auto sum = svc->Calculate(reader);
    // Tested before sum: a cancelled read fails the hash too, and would otherwise go to Unreadable
    // and send the records of a sound file back to missing.
    if (reader.stopped) {
      pass.stopped = true;
      break;
    }
    if (!sum) {
      if (files_->Unreadable(file, sum.error())) ++pass.unreadable;
      continue;
    }
    // Bytes changed while they were read are not judged on this pass: their new time says so at
    // the next request or pass.
    auto after = seenOf(**opened);
    if (!after || after->size != seen->size || after->modified != seen->modified) continue;
    // Letter case is ignored, so a checksum recorded as AB12 matches a hash of ab12.
    if (!util::EqualFold(*sum, rec.Checksum)) {
      files_->Changed(
          file, *seen,
          textfmt::Sprintf("its bytes hash to %s, not to its checksum %s", *sum, rec.Checksum));
      ++pass.changed;
      continue;
    }
    files_->Verified(file, *seen);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - pacer.start()).count();
  log_->Info(config::kTxn,
             "scrub of hosted files %s: %d of %d files, %.1f MiB read in %.0f s, %d not as "
             "verified, %d unreadable (both handled as "
             "missing)",
             pass.stopped ? "stopped" : "done", pass.files, byFile.size(), mib(pass.bytes), secs,
             pass.changed, pass.unreadable);
  return pass;
}

}  // namespace downloadmanager
