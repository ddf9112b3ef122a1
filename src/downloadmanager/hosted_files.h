// The hosted files on disk against their records: a file is served only while it is what was
// verified (its size, and its last-modified time when its bytes were last hashed). A file that
// differs, or that cannot be read, is never served: the records that name it go back to missing,
// so the next request for the package fetches it again, and the fault is logged and reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "errors/error.h"
#include "gateway/package_details.h"
#include "model/catalogue.h"
#include "platform/env.h"
#include "runtime/logger/logger.h"
#include "runtime/util/timeutil.h"

namespace downloadmanager {

// A time as records keep it (whole microseconds).
util::Time RecordTime(std::chrono::system_clock::time_point t);

class HostedFiles {
 public:
  struct Parts {
    std::shared_ptr<logger::Log> Logger;
    config::ConfigPtr Cfg;
    std::shared_ptr<model::Catalogue> Catalogue;
    platform::Env* Env = nullptr;
    // Reports a fault to the agent core: error text and transaction; none: logged only.
    std::function<void(const std::string& errText, const std::string& txn)> Report;
  };
  explicit HostedFiles(Parts parts);

  // What a file on disk is, as it was opened: its size and last-modified time.
  struct Seen {
    std::uint64_t size = 0;
    util::Time modified = util::kZeroTime;
  };

  // The live hosted records whose file is `file` (a path below the download folder, in a package
  // folder); none for any other path.
  std::vector<gateway::PackageDetails> RecordsOf(const std::string& file) const;

  // Whether the file opened at `file` may be served: some live hosted record names it and says
  // it was verified as it is (see Differs). A file no record names is not served (nothing verified
  // it); one that differs is handled as Changed.
  bool Servable(const std::string& file, const Seen& seen);

  // The records of `file` no longer stand for its bytes (`why` says how): every live hosted record
  // of its content whose file differs from it goes back to missing, the file goes, and the fault is
  // logged at error level and reported.
  void Changed(const std::string& file, const Seen& seen, const std::string& why);

  // A hosted file that cannot be opened or read: logged at error level with the system's reason,
  // reported, and its records go back to missing. A file that does not exist counts too (only its
  // records go; there is nothing to report). False when no live record names it.
  bool Unreadable(const std::string& file, const errors::Error& err);

  // The file's bytes were hashed and match: the records that name it with its size take `seen`'s
  // time (one not noted yet, or that of bytes it replaced).
  void Verified(const std::string& file, const Seen& seen);

  // How a file differs from what the records that name it (at least one) say was verified; none
  // when one of them says it was verified as it is: its size, and the time noted then. Once any
  // record has a time noted, the time must match one that was (a record of another URL keeps the
  // time of the bytes it was given when a later fetch replaced them); a file whose records have no
  // time noted (written by an older build) is judged by its size. A time the system could not tell
  // is not held against the file.
  static std::optional<std::string> Differs(const std::vector<gateway::PackageDetails>& recs,
                                            const Seen& seen);

 private:
  // Takes the records back to missing, each only while it is what was judged. Returns how many.
  std::size_t markMissing(const std::vector<gateway::PackageDetails>& recs, const std::string& why);
  void report(std::string_view code, const std::string& text);

  std::shared_ptr<logger::Log> log_;
  config::ConfigPtr config_;
  std::shared_ptr<model::Catalogue> catalogue_;
  platform::Env* env_;
  std::function<void(const std::string&, const std::string&)> report_;
};

}  // namespace downloadmanager
