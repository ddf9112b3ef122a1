// The background scrub: hashes every hosted file again, slowly, so bytes that rotted or were
// changed on disk after their fetch are found before an endpoint is sent them. A file that is no
// longer what was verified, or cannot be read, is handled as a "/file/" request would
// (HostedFiles).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "contextutil/context.h"
#include "downloadmanager/hosted_files.h"
#include "model/catalogue.h"
#include "runtime/logger/logger.h"

namespace downloadmanager {

class Scrub {
 public:
  struct Parts {
    std::shared_ptr<logger::Log> Logger;
    config::ConfigPtr Cfg;  // the rate: ScrubRateInMBps
    std::shared_ptr<model::Catalogue> Catalogue;
    std::shared_ptr<HostedFiles> Files;
    // The rest between the end of a pass and the next, and the period of the progress lines.
    std::chrono::steady_clock::duration PassPause = std::chrono::hours(1);
    std::chrono::steady_clock::duration ProgressEvery = std::chrono::minutes(1);
  };
  explicit Scrub(Parts parts);

  // What one pass did.
  struct Pass {
    std::size_t files = 0;       // files looked at
    std::uint64_t bytes = 0;     // bytes read and hashed
    std::size_t changed = 0;     // not what was verified (size, time or bytes)
    std::size_t unreadable = 0;  // could not be opened or read
    bool stopped = false;        // cut short by the context
  };

  // Passes over the hosted files until `ctx` is cancelled, each after the pause that follows the
  // one before; returns at once when the rate is 0 or less.
  void Run(const contextutil::Context& ctx);
  // One pass over every hosted file, read at the configured rate (at least 1 MiB/s).
  Pass RunPass(const contextutil::Context& ctx);

 private:
  std::shared_ptr<logger::Log> log_;
  config::ConfigPtr config_;
  std::shared_ptr<model::Catalogue> catalogue_;
  std::shared_ptr<HostedFiles> files_;
  std::chrono::steady_clock::duration passPause_;
  std::chrono::steady_clock::duration progressEvery_;
};

}  // namespace downloadmanager
