/*
 * Compares the files of hosted packages with what their catalogue records noted when the bytes
 * were verified, by size and modification time rather than by reading them. Servable looks up the
 * records naming a file and hands them to Differs; on a mismatch Changed turns the records back to
 * missing, removes the file and reports it. Unreadable does the marking for a file that could not
 * be read, and Verified notes a new time for bytes found good. Records are judged outside the
 * catalogue's update, so each update checks again that its record has not changed since.
 */
#include "downloadmanager/hosted_files.h"

#include <map>

#include "platform/file.h"
#include "platform/os_error.h"
#include "textfmt/textfmt.h"
#include "utils/layout.h"
#include "wire/codes.h"

namespace downloadmanager {

namespace {

using gateway::PackageDetails;

bool live(const PackageDetails& rec) {
  return rec.Status == gateway::kStatusDownloaded && !rec.Deleted;
}

// The content (type, checksum) and name of a file spelled in a package folder; none otherwise.
struct Place {
  std::string type, checksum, name;
};
// Accepts exactly three names below the root: checksum type, checksum, file name. A file directly
// in the root or nested deeper has no place, so callers treat it as belonging to no package.
std::optional<Place> placeOf(const std::string& root, const std::string& file) {
  auto names = platform::NamesBelow(root, file);
  if (names.size() != 3 || !utils::IsChecksumTypeDir(names[0]) || !utils::SafeDirName(names[1]))
    return std::nullopt;
  return Place{names[0], names[1], names[2]};
}

// What the disk says of `path` now; none when it cannot be measured.
std::optional<HostedFiles::Seen> seenNow(platform::Env& env, const std::string& path) {
  auto size = env.FileSize(path);
  auto modified = env.ModifiedTime(path);
  if (!size || !modified) return std::nullopt;
  // Passed through RecordTime so that it can equal a time stored in a record.
  return HostedFiles::Seen{*size, RecordTime(*modified)};
}

}  // namespace

// Cuts a file time to whole microseconds, rounding down. Times are compared for exact equality, so
// both sides must be cut alike: 12.3456789 s becomes 12.345678 s, and an uncut value would never
// match it.
util::Time RecordTime(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

// Logger, configuration and file system fall back to defaults when not given, and the report
// callback may be empty. The catalogue has no fallback and is used unchecked, so it must be set.
HostedFiles::HostedFiles(Parts parts)
    : log_(logger::OrDiscard(std::move(parts.Logger))),
      config_(parts.Cfg ? std::move(parts.Cfg) : std::make_shared<const config::Config>()),
      catalogue_(std::move(parts.Catalogue)),
      env_(parts.Env ? parts.Env : platform::Env::Default()),
      report_(std::move(parts.Report)) {}

// Returns nothing when the file agrees with at least one record, otherwise the reason it does not.
// Records with a noted time decide first; one match is enough, since several records may name the
// same file.
std::optional<std::string> HostedFiles::Differs(const std::vector<PackageDetails>& recs,
                                                const Seen& seen) {
  const auto sized = [&](const PackageDetails& r) {
    return r.FileSizeInBytes >= 0 && static_cast<std::uint64_t>(r.FileSizeInBytes) == seen.size;
  };
  const PackageDetails* latest = nullptr;  // the record with the latest time noted
  for (const auto& r : recs) {
    if (r.VerifiedFileTimeUTC == util::kZeroTime) continue;
    // When the caller has no modification time, the size alone has to match.
    if (sized(r) && (seen.modified == util::kZeroTime || r.VerifiedFileTimeUTC == seen.modified))
      return std::nullopt;
    if (!latest || r.VerifiedFileTimeUTC > latest->VerifiedFileTimeUTC) latest = &r;
  }
  // No record carries a time, so a matching size is accepted. If a record does have a time and
  // disagrees, this fallback is not reached: a record without one cannot overrule it.
  if (!latest) {
    for (const auto& r : recs) {
      if (sized(r)) return std::nullopt;
    }
    if (recs.empty()) return "no hosted package names it";
    latest = &recs.front();
  }
  // Size is named first as the plainer reason. The time message is reached only with a record that
  // has a noted time, because records without one get here only when their size differs.
  if (!sized(*latest))
    return textfmt::Sprintf("%d bytes on disk where %d were verified", seen.size,
                            latest->FileSizeInBytes);
  return textfmt::Sprintf("last modified at %v where %v was verified", seen.modified,
                          latest->VerifiedFileTimeUTC);
}

// Searches by the content's key prefix and then by place, not by the file's path as key, because a
// record may be stored under another key yet name this file. Empty when the file lies outside the
// package layout, the catalogue cannot be read or no live record names it.
std::vector<PackageDetails> HostedFiles::RecordsOf(const std::string& file) const {
  const auto place = placeOf(config_->DownloadPath, file);
  if (!place) return {};
  auto recs = catalogue_->GetPackageRecordsUnder(
      utils::PackageKeyPrefix(config_->DownloadPath, place->type, place->checksum));
  if (!recs) return {};
  const std::string want = utils::PackagePlace(place->type, place->checksum, place->name);
  std::vector<PackageDetails> out;
  for (auto& rec : *recs) {
    if (live(rec) && utils::FilePlace(rec) == want) out.push_back(std::move(rec));
  }
  return out;
}

// A false answer for a mismatch is not a plain query: it also marks records missing and may remove
// the file, through Changed. A record without a noted time skips the quick path, since another
// record of the same file may hold one.
bool HostedFiles::Servable(const std::string& file, const Seen& seen) {
  // The common case in one read: the record kept under the file's own path (its URL's name).
  if (auto own = catalogue_->GetPackageRecord(file, {});
      own && live(*own) && own->VerifiedFileTimeUTC != util::kZeroTime &&
      utils::PackageFilePath(*own) == file && !Differs({*own}, seen)) {
    return true;
  }
  const auto recs = RecordsOf(file);
  if (recs.empty()) {
    log_->Warn(config::kTxn, "file %s is not served: no hosted package names it", file);
    return false;
  }
  if (auto why = Differs(recs, seen)) {
    Changed(file, seen, *why);
    return false;
  }
  return true;
}

void HostedFiles::Changed(const std::string& file, const Seen& seen, const std::string& why) {
  const auto place = placeOf(config_->DownloadPath, file);
  if (!place) return;
  auto recs = catalogue_->GetPackageRecordsUnder(
      utils::PackageKeyPrefix(config_->DownloadPath, place->type, place->checksum));
  if (!recs) return;
  // Other names of the content are often links to the same bytes: the records of each other file
  // that differs from them go too, so the content's next request does not land on one of them.
  const std::string want = utils::PackagePlace(place->type, place->checksum, place->name);
  std::map<std::string, std::vector<PackageDetails>> byFile;
  for (const auto& rec : *recs) {
    // Grouped by file because Differs must see all records of a file together; one matching record
    // keeps the whole group.
    if (live(rec)) byFile[utils::FilePlace(rec)].push_back(rec);
  }
  std::vector<PackageDetails> gone;
  for (auto& [at, named] : byFile) {
    // The file asked about is already judged and goes without another look. Other files are
    // measured now, and one that cannot be measured counts as different.
    bool differs = at == want;
    if (!differs) {
      const auto other = seenNow(*env_, utils::PackageFilePath(named.front()));
      differs = !other || Differs(named, *other).has_value();
    }
    if (differs) gone.insert(gone.end(), named.begin(), named.end());
  }
  // Marking comes before removal: the RecordsOf check below then finds a live record only if one
  // was left unmarked or written since, and in that case the file stays.
  const std::size_t marked = markMissing(gone, why);
  // The bytes go unless the name holds another file by now (a fetch that renamed a new one there).
  if (const auto now = seenNow(*env_, file);
      now && now->size == seen.size && now->modified == seen.modified && RecordsOf(file).empty()) {
    if (auto err = env_->RemovePathIfExists(file))
      log_->Warn(config::kTxn, "failed to remove %s, which is not what was verified: %v", file,
                 err);
  }
  const std::string text = textfmt::Sprintf(
      "hosted file %s is not what was verified (%s): it is not served and %d records of its "
      "package went back to missing, so the "
      "next request fetches it again",
      file, why, marked);
  log_->Error(config::kTxn, wire::kHostedFileChanged, "%s", text);
  report(wire::kHostedFileChanged, text);
}

// Returns false when no live record names the file, leaving the error to the caller; true means it
// was dealt with here. Only this file's records are marked, and the file itself is left on disk.
bool HostedFiles::Unreadable(const std::string& file, const errors::Error& err) {
  const auto recs = RecordsOf(file);
  if (recs.empty()) return false;
  if (err.Is(platform::ErrNotExist())) {
    // Removed from outside: nothing of the machine is at fault that the agent could mend.
    const std::size_t marked = markMissing(recs, "the file is gone");
    log_->Warn(config::kTxn,
               "hosted file %s is gone: %d records of its package went back to missing", file,
               marked);
    return true;
  }
  const std::size_t marked =
      markMissing(recs, textfmt::Sprintf("the file cannot be read: %v", err));
  const std::string text = textfmt::Sprintf(
      "hosted file %s cannot be read: %v; it is handled as missing (%d records), so the next "
      "request fetches it again",
      file, err, marked);
  log_->Error(config::kTxn, wire::kHostedFileUnreadable, "%s", text);
  report(wire::kHostedFileUnreadable, text);
  return true;
}

// Moves the noted time to the one seen, so later checks of the same bytes match. A record of
// another size is skipped, as it does not describe these bytes, and without a time there is
// nothing to note.
void HostedFiles::Verified(const std::string& file, const Seen& seen) {
  if (seen.modified == util::kZeroTime) return;
  for (const auto& rec : RecordsOf(file)) {
    if (rec.VerifiedFileTimeUTC == seen.modified ||
        static_cast<std::uint64_t>(rec.FileSizeInBytes) != seen.size)
      continue;
    (void)catalogue_->UpdatePackageRecordFunc(
        rec.FileLocation,
        [&](PackageDetails& p) -> errors::Error {
          // The record was read before this update; an error returned here refuses the change if
          // it was marked missing, re-timed or renamed in between.
          if (!live(p) || p.VerifiedFileTimeUTC != rec.VerifiedFileTimeUTC ||
              p.Filename != rec.Filename)
            return errors::Error::New("changed meanwhile");
          p.VerifiedFileTimeUTC = seen.modified;
          return {};
        },
        gateway::Transaction{rec.Checksum});
  }
}

// Returns how many records were really changed, which may be fewer than were passed in.
std::size_t HostedFiles::markMissing(const std::vector<PackageDetails>& recs,
                                     const std::string& why) {
  std::size_t marked = 0;
  for (const auto& rec : recs) {
    // Only while the record is still the one judged: a fetch that hosted the package again since
    // wrote a record of its own.
    auto res = catalogue_->UpdatePackageRecordFunc(
        rec.FileLocation,
        [&](PackageDetails& p) -> errors::Error {
          if (!live(p) || p.FileSizeInBytes != rec.FileSizeInBytes ||
              p.VerifiedFileTimeUTC != rec.VerifiedFileTimeUTC || p.Filename != rec.Filename) {
            return errors::Error::New("changed meanwhile");
          }
          // With this status the record is no longer live, so RecordsOf stops returning it and the
          // file stops being servable through it.
          p.Status = std::string(gateway::kStatusDoesNotExists);
          p.ErrorMessage = why;
          // The old time described bytes that are no longer vouched for.
          p.VerifiedFileTimeUTC = util::kZeroTime;
          return {};
        },
        gateway::Transaction{rec.Checksum});
    if (res) ++marked;
  }
  return marked;
}

// Does nothing when no callback was given; the log line is written by the callers either way.
void HostedFiles::report(std::string_view code, const std::string& text) {
  if (report_) report_(textfmt::Sprintf("%s : %s", code, text), std::string(config::kTxn));
}

}  // namespace downloadmanager
