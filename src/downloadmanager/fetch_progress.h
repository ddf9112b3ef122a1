// What a long fetch tells the log: a fetch that runs longer than kEvery writes one line at most
// every kEvery (bytes in hand, the total when known, the share, the current rate and the time
// left), and when it ends a last line with its average rate and how often it resumed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "downloader/downloader.h"
#include "runtime/logger/logger.h"

namespace downloadmanager {

class FetchProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kEvery = std::chrono::seconds(30);

  // `url` is shown with its credentials redacted.
  FetchProgress(std::shared_ptr<logger::Log> log, std::string txn, const std::string& url,
                Clock::time_point start = Clock::now());

  // As the body arrives; cheap when no line is due.
  void Update(const downloader::Progress& p, Clock::time_point now = Clock::now());
  // The fetch ended: the last line, when the fetch ran longer than kEvery or resumed.
  void Finish(bool ok, Clock::time_point now = Clock::now());

 private:
  std::shared_ptr<logger::Log> log_;
  std::string txn_;
  std::string url_;
  Clock::time_point start_;
  Clock::time_point lastLine_;
  std::int64_t transferredAtLastLine_ = 0;
  downloader::Progress last_;
};

// "512 B", "3.5 KiB", "12.0 MiB", "1.25 GiB".
std::string FormatBytes(double bytes);
// "42 s", "3 min 05 s", "2 h 07 min".
std::string FormatDuration(std::chrono::seconds d);

}  // namespace downloadmanager
