/*
 * Turns the byte counts of a running fetch into occasional log lines: the current rate and time
 * left while it runs, an average when it ends. Update keeps the newest progress on each call but
 * writes only when kEvery has passed since the last line, measuring the rate over that interval
 * alone. Finish works from the progress Update kept last, so it needs the final counts to have
 * gone through Update first. The URL is redacted once, on construction, and only that form is
 * kept.
 */
#include "downloadmanager/fetch_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "textfmt/textfmt.h"
#include "runtime/util/redact.h"

namespace downloadmanager {

namespace {

double Seconds(FetchProgress::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Rate(double bytes, double seconds) {
  return FormatBytes(seconds > 0 ? bytes / seconds : 0) + "/s";
}

}  // namespace

// Divides by 1024 until the value fits its unit, stopping at TiB, so larger values just grow
// there. 1536 gives "1.5 KiB"; from GiB up two decimals are shown, as one would hide too much.
std::string FormatBytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return textfmt::Sprintf("%d B", static_cast<long long>(bytes));
  char text[32];
  std::snprintf(text, sizeof text, unit >= 3 ? "%.2f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// Negative durations count as zero. The smaller unit is padded to two digits and seconds are
// dropped from an hour up: 185 gives "3 min 05 s", 7620 gives "2 h 07 min".
std::string FormatDuration(std::chrono::seconds d) {
  const long long s = d.count() < 0 ? 0 : d.count();
  char text[48];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%lld s", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, (s % 3600) / 60);
  }
  return text;
}

FetchProgress::FetchProgress(std::shared_ptr<logger::Log> log, std::string txn,
                             const std::string& url, Clock::time_point start)
    : log_(std::move(log)),
      txn_(std::move(txn)),
      url_(util::RedactedURL(url)),
      start_(start),
      lastLine_(start) {}

void FetchProgress::Update(const downloader::Progress& p, Clock::time_point now) {
  last_ = p;
  // last_ is already stored above, so Finish sees the newest counts even when no line is due here.
  if (now - lastLine_ < kEvery) return;
  const double interval = Seconds(now - lastLine_);
  const double moved = static_cast<double>(p.Transferred - transferredAtLastLine_);
  lastLine_ = now;
  transferredAtLastLine_ = p.Transferred;
  const std::string rate = Rate(moved, interval);
  if (p.Total <= 0) {
    log_->Info(txn_, "fetching %s: %s received, at %s", url_,
               FormatBytes(static_cast<double>(p.Received)), rate);
    return;
  }
  // Held at zero in case more bytes arrive than the total announced.
  const double left = static_cast<double>(std::max<std::int64_t>(p.Total - p.Received, 0));
  // Time left assumes the rate since the last line holds: 30 MiB in 30 s with 90 MiB to go gives
  // "about 1 min 30 s left". With nothing moved there is no rate to divide by, hence the other
  // text.
  const std::string eta =
      moved > 0 ? "about " +
                      FormatDuration(std::chrono::seconds(
                          static_cast<long long>(std::ceil(left / (moved / interval))))) +
                      " left"
                : "nothing received since the last line";
  log_->Info(txn_, "fetching %s: %s of %s (%d%%), at %s, %s", url_,
             FormatBytes(static_cast<double>(p.Received)),
             FormatBytes(static_cast<double>(p.Total)),
             static_cast<long long>(100 * p.Received / p.Total), rate, eta);
}

void FetchProgress::Finish(bool ok, Clock::time_point now) {
  // Short fetches stay silent unless they resumed at least once.
  if (now - start_ < kEvery && last_.Resumes == 0) return;
  const double took = Seconds(now - start_);
  const std::string average = Rate(static_cast<double>(last_.Transferred), took);
  const auto spent = FormatDuration(std::chrono::seconds(static_cast<long long>(took)));
  if (ok) {
    log_->Info(txn_, "fetched %s: %s in %s, average %s, resumed %d times", url_,
               FormatBytes(static_cast<double>(last_.Received)), spent, average, last_.Resumes);
  } else {
    log_->Info(txn_, "fetch of %s stopped after %s with %s in hand, average %s, resumed %d times",
               url_, spent, FormatBytes(static_cast<double>(last_.Received)), average,
               last_.Resumes);
  }
}

}  // namespace downloadmanager
