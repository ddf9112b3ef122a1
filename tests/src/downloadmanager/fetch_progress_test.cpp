#include "downloadmanager/fetch_progress.h"

#include <gtest/gtest.h>

#include "support/capture_log.h"

namespace {

using namespace std::chrono_literals;
using downloadmanager::FetchProgress;
using Clock = FetchProgress::Clock;

constexpr std::int64_t kMiB = 1 << 20;

downloader::Progress At(std::int64_t received, std::int64_t total, std::int64_t transferred,
                        std::int64_t resumes = 0) {
  return downloader::Progress{
      .Received = received, .Total = total, .Transferred = transferred, .Resumes = resumes};
}

TEST(FetchProgress, ALongFetchLogsALineEveryIntervalAndALastOneWithItsAverage) {
  auto log = std::make_shared<testsupport::CaptureLog>();
  const auto t0 = Clock::now();
  FetchProgress p(log, "ep-7", "https://user:pw@up/pkg.msi?sig=s3cret", t0);
  p.Update(At(10 * kMiB, 400 * kMiB, 10 * kMiB), t0 + 10s);
  EXPECT_TRUE(log->Find("INFO", "fetching").empty()) << "nothing before the first interval";
  // 240 MiB in the first 30 s: 8 MiB/s, 160 MiB left: 20 s.
  p.Update(At(240 * kMiB, 400 * kMiB, 240 * kMiB), t0 + 30s);
  p.Update(At(250 * kMiB, 400 * kMiB, 250 * kMiB), t0 + 45s);
  // A resumed fetch: 100 MiB in hand before, 60 MiB more in the next 30 s (2 MiB/s).
  p.Update(At(300 * kMiB, 400 * kMiB, 300 * kMiB, 1), t0 + 60s);
  const auto lines = log->Find("INFO", "fetching");
  ASSERT_EQ(lines.size(), 2u) << log->Text();
  EXPECT_EQ(lines[0].txn, "ep-7");
  EXPECT_EQ(lines[0].message,
            "fetching https://user:<redacted>@up/pkg.msi?sig=<redacted>: 240.0 MiB of 400.0 MiB "
            "(60%), at 8.0 MiB/s, about 20 s left");
  EXPECT_EQ(lines[1].message,
            "fetching https://user:<redacted>@up/pkg.msi?sig=<redacted>: 300.0 MiB of 400.0 MiB "
            "(75%), at 2.0 MiB/s, about 50 s left");
  p.Update(At(400 * kMiB, 400 * kMiB, 400 * kMiB, 1), t0 + 80s);
  p.Finish(true, t0 + 80s);
  const auto last = log->Find("INFO", "fetched");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].message,
            "fetched https://user:<redacted>@up/pkg.msi?sig=<redacted>: 400.0 MiB in 1 min 20 s, "
            "average 5.0 MiB/s, resumed 1 times");
}

TEST(FetchProgress, WithoutATotalTheLineGivesWhatArrivedAndAShortFetchStaysQuiet) {
  auto log = std::make_shared<testsupport::CaptureLog>();
  const auto t0 = Clock::now();
  {
    FetchProgress p(log, "ep", "http://up/a.msi", t0);
    p.Update(At(3 * kMiB, -1, 3 * kMiB), t0 + 31s);
    p.Finish(false, t0 + 40s);
  }
  auto lines = log->Find("INFO", "a.msi");
  ASSERT_EQ(lines.size(), 2u) << log->Text();
  EXPECT_EQ(lines[0].message, "fetching http://up/a.msi: 3.0 MiB received, at 99.1 KiB/s");
  EXPECT_EQ(lines[1].message,
            "fetch of http://up/a.msi stopped after 40 s with 3.0 MiB in hand, average 76.8 KiB/s, "
            "resumed 0 times");

  FetchProgress quick(log, "ep", "http://up/b.msi", t0);
  quick.Update(At(kMiB, kMiB, kMiB), t0 + 2s);
  quick.Finish(true, t0 + 2s);
  EXPECT_TRUE(log->Find("INFO", "b.msi").empty())
      << "a short fetch that never resumed logs nothing";
}

TEST(FetchProgress, UnitsOfBytesAndDurations) {
  EXPECT_EQ(downloadmanager::FormatBytes(512), "512 B");
  EXPECT_EQ(downloadmanager::FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(downloadmanager::FormatBytes(1.25 * (1 << 30)), "1.25 GiB");
  EXPECT_EQ(downloadmanager::FormatDuration(42s), "42 s");
  // The smaller unit is padded to two digits: 185 = 3 * 60 + 5 gives "05 s".
  EXPECT_EQ(downloadmanager::FormatDuration(185s), "3 min 05 s");
  EXPECT_EQ(downloadmanager::FormatDuration(7620s), "2 h 07 min");
}

}  // namespace
