#include "cmd/compute/loops.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace compute::cmd {
namespace {

using namespace std::chrono_literals;

// Hand-driven time: sleeping jumps to the deadline, passes advance it by
// their duration.
class FakeTime : public LoopTime {
 public:
  Clock::time_point Now() override { return now; }
  bool SleepUntil(Clock::time_point deadline, const Cancellation& cancel) override {
    if (cancel.Cancelled()) return true;
    now = deadline;
    return false;
  }
  Clock::time_point now = Clock::time_point(1000s);
};

// Runs the loop with passes of the given durations (ms) and returns when each
// pass started, in ms since the loop began. The loop is cancelled during the
// last pass.
std::vector<int64_t> passStarts(std::chrono::milliseconds interval, std::vector<int> durations) {
  FakeTime time;
  Cancellation cancel;
  const auto t0 = time.now;
  std::vector<int64_t> starts;
  RunLoop(
      interval, cancel,
      [&] {
        starts.push_back((time.now - t0) / 1ms);
        time.now += std::chrono::milliseconds(durations[starts.size() - 1]);
        if (starts.size() == durations.size()) cancel.Cancel();
      },
      time);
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
  FakeTime time;
  Cancellation cancel;
  cancel.Cancel();
  int passes = 0;
  RunLoop(
      100ms, cancel, [&] { ++passes; }, time);
  EXPECT_EQ(passes, 1);
}

TEST(RunLoop, CancellationEndsARealWaitAtOnce) {
  Cancellation cancel;
  int passes = 0;
  std::thread loop([&] { RunLoop(std::chrono::hours(1), cancel, [&] { ++passes; }); });
  cancel.Cancel();
  loop.join();  // would hang for an hour if the wait ignored the cancellation
  EXPECT_EQ(passes, 1);
}

TEST(NextTick, SaturatesForHugeIntervals) {
  const auto start = Clock::time_point(5s);
  EXPECT_EQ(NextTick(start, 10s, start), Clock::time_point(15s));
  EXPECT_EQ(NextTick(start, 10s, Clock::time_point(15s)), Clock::time_point(25s));
  EXPECT_EQ(NextTick(start, 10s, Clock::time_point(34s)), Clock::time_point(35s));
  const auto huge = std::chrono::nanoseconds(INT64_MAX / 1000000 * 1000000);
  EXPECT_EQ(NextTick(Clock::time_point(std::chrono::hours(24 * 365)), huge,
                     Clock::time_point(std::chrono::hours(24 * 365))),
            Clock::time_point::max());
}

}  // namespace
}  // namespace compute::cmd
