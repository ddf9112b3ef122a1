#include "downloadmanager/attempt_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using downloadmanager::AttemptLimits;
using downloadmanager::AttemptWatch;
using Clock = AttemptWatch::Clock;

AttemptLimits Limits() {
  AttemptLimits l;
  l.MinRate = 1000;
  l.Window = 10s;
  l.DeadlineBase = 60s;
  l.DeadlineRate = 100;
  return l;
}

downloader::Progress Moved(std::int64_t transferred, std::int64_t total = -1) {
  downloader::Progress p;
  p.Received = p.Transferred = transferred;
  p.Total = total;
  return p;
}

// Each case feeds the watch the progress seen at each second and says when, if ever, it gives up
// and why.
TEST(AttemptWatch, GivesWayOnlyWhileAnotherURLWaitsAndEndsEveryAttemptByItsDeadline) {
  enum class Verdict { None, TooSlow, PastDeadline };
  struct Case {
    const char* name;
    bool othersWait;
    std::int64_t rate;   // bytes a second the transfer moves
    std::int64_t total;  // announced size, -1 for none
    int seconds;         // how long it is watched
    Verdict verdict;
    int at;  // the second it gives up at
  } cases[] = {
      {"slow while another waits", true, 10, 1'000'000, 100, Verdict::TooSlow, 10},
      {"slow with nobody waiting runs to the deadline, which the announced size lengthens", false,
       10, 3000, 200, Verdict::PastDeadline, 91},
      {"fast enough with another waiting", true, 2000, 100'000, 40, Verdict::None, 0},
      {"no announced size: the deadline grows with what arrived", false, 50, -1, 300,
       Verdict::PastDeadline, 121},
      {"silent with another waiting", true, 0, -1, 30, Verdict::TooSlow, 10},
      {"silent with nobody waiting", false, 0, -1, 100, Verdict::PastDeadline, 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    AttemptWatch watch(
        Limits(), [&c] { return c.othersWait; }, start);
    Verdict got = Verdict::None;
    int at = 0;
    for (int s = 1; s <= c.seconds && got == Verdict::None; ++s) {
      watch.Update(Moved(c.rate * s, c.total));
      const errors::Error err = watch.Check(start + std::chrono::seconds(s));
      if (!err) continue;
      at = s;
      got = err.Is(downloadmanager::ErrTooSlow())
                ? Verdict::TooSlow
                : (err.Is(downloadmanager::ErrPastDeadline()) ? Verdict::PastDeadline
                                                              : Verdict::None);
      EXPECT_NE(got, Verdict::None) << err.Text();
    }
    EXPECT_EQ(got, c.verdict);
    EXPECT_EQ(at, c.at);
  }
}

// A rate cap shared by the fetches lowers both rates to half the least share, so a fetch held back
// by the cap alone is never given up; without a cap the limits stay.
TEST(AttemptWatch, ARateCapLowersTheRatesToHalfTheLeastShare) {
  const AttemptLimits l = Limits();
  const AttemptLimits none = l.UnderCap(0, 8);
  EXPECT_EQ(none.MinRate, l.MinRate);
  EXPECT_EQ(none.DeadlineRate, l.DeadlineRate);
  const AttemptLimits capped = l.UnderCap(800, 8);  // 100 bytes a second for each of 8
  EXPECT_EQ(capped.MinRate, 50);
  EXPECT_EQ(capped.DeadlineRate, 50);
  EXPECT_EQ(capped.Window, l.Window);
  const AttemptLimits loose = l.UnderCap(1'000'000, 2);
  EXPECT_EQ(loose.MinRate, l.MinRate);
  EXPECT_EQ(loose.DeadlineRate, l.DeadlineRate);
}

}  // namespace
