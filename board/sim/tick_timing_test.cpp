#include "board/sim/tick_timing.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace board {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kUs = 1'000;

// The schedule is the tick timer's: the first tick runs as it is armed,
// the second 1 s later, then one every period.
TEST(TickTiming, LatenessIsAgainstTheTimersScheduleFromTheFirstTick) {
  TickTiming t;
  t.PowerOn(5000);
  const std::int64_t first = 50'000 * kMs;
  EXPECT_TRUE(t.Wanted(t.NextIndex()));
  t.OnTick(0, first, 0);
  EXPECT_FALSE(t.Wanted(t.NextIndex())) << "closed window: only the first tick reads the clocks";
  t.OnTick(1, first + 1000 * kMs + 40 * kUs, 10 * kUs);  // before the window: not counted
  t.Start();
  struct {
    std::uint64_t index;
    std::int64_t late_us;
  } ticks[] = {{2, 20}, {3, 0}, {4, 100}, {5, 6000}, {6, 1000}, {7, 30}};
  std::int64_t cpu = 10 * kUs;
  for (const auto& k : ticks) {
    cpu += 12 * kUs;
    t.OnTick(k.index, first + 1000 * kMs + static_cast<std::int64_t>(k.index - 1) * 5 * kMs + k.late_us * kUs, cpu);
  }
  const TickTiming::Summary s = t.Get();
  EXPECT_EQ(s.ticks, 6u);
  EXPECT_NEAR(s.late_p50_us, 100, 0.5);
  EXPECT_NEAR(s.late_max_us, 6000, 0.5);
  EXPECT_EQ(s.back_to_back, 1u) << "one tick a whole period late";
  // CPU from one tick to the next inside the window: five deltas.
  EXPECT_NEAR(s.cpu_mean_us, 12, 0.01);
  EXPECT_NEAR(s.cpu_max_us, 12, 0.01);

  t.Start();
  EXPECT_EQ(t.Get().ticks, 0u) << "a new window drops the last one";
  t.PowerOn(5000);
  t.Start();
  t.OnTick(t.NextIndex() + 7, first, 0);  // no first tick since power-on
  EXPECT_EQ(t.Get().ticks, 0u) << "without the first tick there is no schedule";
}

}  // namespace
}  // namespace board
