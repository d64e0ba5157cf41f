#include "cmd/compute/loops.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace compute::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;

// Runs the loop with passes of the given durations (ms) and returns when each
// pass started, in ms since the loop began. The loop is cancelled during the
// last pass.
std::vector<int64_t> passStarts(std::chrono::milliseconds interval, std::vector<int> durations) {
  FakeClock clock;
  base::Cancellation cancel;
  const base::TimePoint t0 = clock.Now();
  std::vector<int64_t> starts;
  RunLoop(
      interval, cancel,
      [&] {
        starts.push_back((clock.Now() - t0) / 1ms);
        clock.Advance(std::chrono::milliseconds(durations[starts.size() - 1]));
        if (starts.size() == durations.size()) cancel.Cancel();
      },
      clock);
  return starts;
}

TEST(RunLoop, RunsAtOnceThenOnEveryMultipleOfTheInterval) {
  EXPECT_EQ(passStarts(100ms, {10, 10, 10, 10}), (std::vector<int64_t>{0, 100, 200, 300}));
}

TEST(RunLoop, APassLongerThanTwoIntervalsIsFollowedByExactlyOneMorePass) {
  // The first pass runs 0..250: ticks at 100 and 200 fall due; one is kept, so the
  // next pass starts at 250, and after it the ticks keep their old rhythm (300, 400).
  EXPECT_EQ(passStarts(100ms, {250, 10, 10, 10}), (std::vector<int64_t>{0, 250, 300, 400}));
  // A pass ending exactly on a tick takes it at once.
  EXPECT_EQ(passStarts(100ms, {200, 10, 10}), (std::vector<int64_t>{0, 200, 300}));
}

TEST(RunLoop, CancellationBeforeTheFirstPassStillRunsIt) {
  FakeClock clock;
  base::Cancellation cancel;
  cancel.Cancel();
  int passes = 0;
  RunLoop(
      100ms, cancel, [&] { ++passes; }, clock);
  EXPECT_EQ(passes, 1);
}

TEST(RunLoop, CancellationEndsARealWaitAtOnce) {
  base::Cancellation cancel;
  int passes = 0;
  std::thread loop([&] { RunLoop(std::chrono::hours(1), cancel, [&] { ++passes; }); });
  cancel.Cancel();
  loop.join();  // would hang for an hour if the wait ignored the cancellation
  EXPECT_EQ(passes, 1);
}

TEST(NextTick, SaturatesForHugeIntervals) {
  const auto start = base::TimePoint(5s);
  EXPECT_EQ(NextTick(start, 10s, start), base::TimePoint(15s));
  EXPECT_EQ(NextTick(start, 10s, base::TimePoint(15s)), base::TimePoint(25s));
  EXPECT_EQ(NextTick(start, 10s, base::TimePoint(34s)), base::TimePoint(35s));
  const auto huge = std::chrono::nanoseconds(INT64_MAX / 1000000 * 1000000);
  EXPECT_EQ(NextTick(base::TimePoint(std::chrono::hours(24 * 365)), huge,
                     base::TimePoint(std::chrono::hours(24 * 365))),
            base::TimePoint::max());
}

}  // namespace
}  // namespace compute::cmd
