#include "downloadmanager/disk_budget.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fault_env.h"

namespace {

using namespace std::chrono_literals;
using downloadmanager::DiskBudget;
constexpr std::int64_t kMiB = 1 << 20;

// A budget over a volume whose free space the test sets; the reserve is 4 MiB, steps are 1 MiB,
// and a measure is reused for an hour (only a refusal measures again) unless a test says otherwise.
struct Volume {
  testsupport::FaultEnv env;
  std::atomic<std::int64_t> free{0};
  std::atomic<int> queries{0};
  std::shared_ptr<DiskBudget> budget;

  explicit Volume(std::int64_t freeBytes, std::chrono::steady_clock::duration measureAge = 1h)
      : free(freeBytes) {
    env.freeSpace = [this](const std::string&) -> errors::Result<std::uint64_t> {
      ++queries;
      const std::int64_t f = free.load();
      if (f < 0) return errors::Fail("no such volume");
      return static_cast<std::uint64_t>(f);
    };
    budget = std::make_shared<DiskBudget>(DiskBudget::Options{
        .env = &env, .reserve = 4 * kMiB, .measureAge = measureAge, .step = kMiB});
  }
  std::shared_ptr<downloader::WriteBudget> Cap(std::int64_t capMB) {
    return budget->For({capMB, "/dl"});
  }
};

// Writes `bytes` through the account the way the file writer does (pieces of 256 KiB, asking only
// past what was allowed), each piece taking room on `v` when it has one; the size reached, and the
// refusal if there was one.
std::pair<std::int64_t, errors::Error> Write(downloader::WriteAccount& a, std::int64_t from,
                                             std::int64_t bytes, Volume* v = nullptr) {
  std::int64_t size = from, allowed = from;
  while (size < from + bytes) {
    const std::int64_t after = std::min(size + 256 * 1024, from + bytes);
    if (after > allowed) {
      auto g = a.Grow(size, after);
      if (!g) return {size, g.error()};
      EXPECT_GE(*g, after);
      allowed = *g;
    }
    if (v) v->free -= after - size;
    size = after;
  }
  return {size, {}};
}

TEST(DiskBudget, HoldsEveryBodyToTheSizeCapAsTheProbeCountsIt) {
  struct Case {
    std::int64_t capMB, announced, body;
    bool openRefused;
    std::int64_t stopsAt;  // -1: the whole body is written
  };
  const std::int64_t most = DiskBudget::MaxPackageBytes(20);
  ASSERT_EQ(most, 21 * kMiB - 1);  // 20 MiB and a fraction pass a probe of a 20 MiB cap
  const std::vector<Case> cases = {
      {20, -1, most, false, -1},              // no length: up to the last byte the cap allows
      {20, -1, 64 * kMiB, false, most},       // no length, endless: stops where the cap is
      {20, 100, 64 * kMiB, false, most},      // a length that lies: the same
      {20, most, most, false, -1},            // announced and within
      {20, most + 1, most + 1, true, 0},      // announced past the cap: not a byte
      {0, -1, 2 * kMiB, false, kMiB - 1},     // a cap of 0 lets less than 1 MiB through
      {-1, 40 * kMiB, 40 * kMiB, false, -1},  // a negative cap bounds nothing
  };
  for (const auto& c : cases) {
    Volume v(1 << 30);
    auto opened = v.Cap(c.capMB)->Open(0, c.announced);
    ASSERT_EQ(!opened, c.openRefused) << c.capMB << " " << c.announced;
    if (!opened) {
      EXPECT_TRUE(opened.error().Is(downloader::ErrBodyTooLarge())) << opened.error().Text();
      EXPECT_EQ(opened.error().Text(), "download package size is 21MB, MaxAllowed size is 20MB");
      EXPECT_EQ(v.budget->Reserved(), 0);
      continue;
    }
    auto [reached, err] = Write(**opened, 0, c.body);
    if (c.stopsAt < 0) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(reached, c.body);
    } else {
      ASSERT_TRUE(err.Is(downloader::ErrBodyTooLarge())) << c.capMB << " " << err.Text();
      EXPECT_TRUE(downloader::IsBodyRefused(err));
      EXPECT_LE(reached, c.stopsAt);
      EXPECT_GT(reached + 256 * 1024, c.stopsAt);  // it stopped at the last piece that fit
    }
    EXPECT_LE(v.budget->PeakReserved(),
              c.capMB >= 0 ? DiskBudget::MaxPackageBytes(c.capMB) : c.body);
    opened->reset();
    EXPECT_EQ(v.budget->Reserved(), 0);  // a closed account holds nothing
  }
}

TEST(DiskBudget, FetchesRunningAtOnceCannotTogetherFillTheVolume) {
  Volume v(4 * kMiB + 30 * kMiB);  // 30 MiB above the reserve
  auto b = v.Cap(20000);
  // One announced 20 MiB: it fits and holds the 20 MiB until it ends, whatever it has written.
  auto first = b->Open(0, 20 * kMiB);
  ASSERT_TRUE(first);
  ASSERT_FALSE(Write(**first, 0, 5 * kMiB, &v).second);
  // Another of 20 MiB would fit the volume alone, not beside it.
  auto second = b->Open(0, 20 * kMiB);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(downloader::ErrNoDiskSpace())) << second.error().Text();
  EXPECT_FALSE(second.error().Is(downloader::ErrBodyTooLarge()));
  // One without a length may take what the first has not reserved, and no more (the first's last
  // step is counted as still to come).
  auto third = b->Open(0, -1);
  ASSERT_TRUE(third);
  auto [reached, err] = Write(**third, 0, 64 * kMiB, &v);
  ASSERT_TRUE(err.Is(downloader::ErrNoDiskSpace())) << err.Text();
  EXPECT_LE(reached, 10 * kMiB);  // 30 MiB of room, 20 MiB held by the first
  EXPECT_GT(reached, 8 * kMiB);
  third->reset();
  v.free += reached;  // a refused body is removed
  // A body continued from what an earlier attempt kept reserves only what it adds: 4 MiB fit
  // beside the first, 8 MiB would not.
  v.free -= 4 * kMiB;
  auto kept = b->Open(4 * kMiB, 8 * kMiB);
  EXPECT_TRUE(kept) << kept.error().Text();
  kept->reset();
  // Once the first has ended, the second fits.
  first->reset();
  EXPECT_TRUE(b->Open(0, 20 * kMiB));
}

TEST(DiskBudget, FreeSpaceIsMeasuredRarelyAndAgainBeforeARefusal) {
  Volume v(4 * kMiB + 8 * kMiB);
  auto a = v.Cap(20000)->Open(0, -1);
  ASSERT_TRUE(a);
  // 6 MiB in 1 MiB steps: the measure is reused, with the bytes written since taken off it.
  ASSERT_FALSE(Write(**a, 0, 6 * kMiB, &v).second);
  EXPECT_EQ(v.queries.load(), 1);
  // Room was made meanwhile (a purge): the step that the old measure refuses is measured again.
  v.free += 10 * kMiB;
  auto [reached, err] = Write(**a, 6 * kMiB, 8 * kMiB, &v);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(reached, 14 * kMiB);
  EXPECT_EQ(v.queries.load(), 2);

  // A volume that cannot be measured bounds nothing but the cap.
  Volume blind(-1);
  auto b = blind.Cap(1)->Open(0, -1);
  ASSERT_TRUE(b);
  EXPECT_TRUE(Write(**b, 0, 64 * kMiB).second.Is(downloader::ErrBodyTooLarge()));

  // With no reuse, the measure follows the volume.
  Volume w(4 * kMiB + 64 * kMiB, 0s);
  auto c = w.Cap(20000)->Open(0, -1);
  ASSERT_TRUE(c);
  ASSERT_FALSE(Write(**c, 0, 8 * kMiB, &w).second);
  EXPECT_GE(w.queries.load(), 8);
}

}  // namespace
