#include "agent/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/fake_clock.h"

namespace compute::agent {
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

// A Uniform that answers from a script (a fraction of n, in thousandths, the
// last one repeated) and records the bounds it was asked for.
struct ScriptedUniform {
  std::vector<uint64_t> permille;
  std::vector<uint64_t> asked = {};
  Uniform Get() {
    return Uniform([this](uint64_t n) {
      asked.push_back(n);
      uint64_t p = permille[std::min(asked.size(), permille.size()) - 1];
      return n / 1000 * p + n % 1000 * p / 1000;  // n * p / 1000 without overflow
    });
  }
};

// Runs the paced loop over the outcomes (each pass takes passMs) and returns
// when each pass started, in ms since the loop began; cancelled in the last pass.
std::vector<int64_t> pacedStarts(std::chrono::milliseconds interval, Pacing pacing,
                                 std::vector<PassOutcome> outcomes, int passMs = 0) {
  FakeClock clock;
  base::Cancellation cancel;
  const base::TimePoint t0 = clock.Now();
  std::vector<int64_t> starts;
  RunPacedLoop(
      interval, cancel,
      [&] {
        starts.push_back((clock.Now() - t0) / 1ms);
        clock.Advance(std::chrono::milliseconds(passMs));
        if (starts.size() == outcomes.size()) cancel.Cancel();
        return outcomes[starts.size() - 1];
      },
      pacing, clock);
  return starts;
}

constexpr PassOutcome kOk = PassOutcome::kOk;
constexpr PassOutcome kGetFailed = PassOutcome::kGetFailed;
constexpr PassOutcome kPutFailed = PassOutcome::kPutFailed;

TEST(RunPacedLoop, WithoutSplayOrBackoffFailuresKeepTheTicks) {
  ScriptedUniform uniform{{1000}};
  Pacing pacing{.retryAfter = [] { return std::optional(std::chrono::nanoseconds(1h)); },
                .uniform = uniform.Get()};
  EXPECT_EQ(pacedStarts(100ms, pacing, {kGetFailed, kPutFailed, PassOutcome::kFailed, kOk}, 10),
            (std::vector<int64_t>{0, 100, 200, 300}));
  EXPECT_EQ(pacedStarts(100ms, pacing, {kGetFailed, kGetFailed, kOk}, 250),
            (std::vector<int64_t>{0, 250, 500}));
  EXPECT_TRUE(uniform.asked.empty());
}

TEST(RunPacedLoop, SplayDelaysTheFirstPassAndTheTicksFollowIt) {
  struct Case {
    uint64_t permille;
    int64_t first;
  };
  for (Case c : {Case{0, 0}, Case{500, 499}, Case{1000, 999}}) {
    SCOPED_TRACE(c.permille);
    ScriptedUniform uniform{{c.permille}};
    EXPECT_EQ(pacedStarts(100ms, {.splay = 1s, .uniform = uniform.Get()}, {kOk, kOk, kOk}),
              (std::vector<int64_t>{c.first, c.first + 100, c.first + 200}));
    // Half-open: the wait is drawn from [0, splay - 1ns].
    EXPECT_EQ(uniform.asked, (std::vector<uint64_t>{999999999}));
  }
}

TEST(RunPacedLoop, SeededSplaysStayWithinTheBoundAndDiffer) {
  std::set<int64_t> firsts;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    FakeClock clock;
    base::Cancellation cancel;
    const base::TimePoint t0 = clock.Now();
    std::optional<std::chrono::nanoseconds> first;
    RunPacedLoop(
        100ms, cancel,
        [&] {
          first = clock.Now() - t0;
          cancel.Cancel();
          return kOk;
        },
        {.splay = 10s, .uniform = SeededUniform(seed)}, clock);
    ASSERT_TRUE(first);
    EXPECT_GE(*first, 0ns);
    EXPECT_LT(*first, 10s);
    firsts.insert(first->count());
  }
  EXPECT_GT(firsts.size(), 10u);  // twenty hosts do not start in step
}

TEST(RunPacedLoop, CancellationDuringTheSplayEndsWithoutAPass) {
  base::Cancellation cancel;
  int passes = 0;
  ScriptedUniform uniform{{1000}};
  std::thread loop([&] {
    RunPacedLoop(100ms, cancel,
                 [&] {
                   ++passes;
                   return kOk;
                 },
                 {.splay = 1h, .uniform = uniform.Get()});
  });
  cancel.Cancel();
  loop.join();  // would hang for an hour if the splay ignored the cancellation
  EXPECT_EQ(passes, 0);
}

TEST(RunPacedLoop, BackoffDoublesPerFailureUpToTheCapAndSuccessResetsIt) {
  // The top of each range: pauses of 200, 400, 800, then 1000 (the cap).
  ScriptedUniform uniform{{1000}};
  const Pacing pacing{.backoffMax = 1s, .uniform = uniform.Get()};
  EXPECT_EQ(pacedStarts(100ms, pacing,
                        {kGetFailed, kPutFailed, PassOutcome::kFailed, kGetFailed, kGetFailed, kOk,
                         kOk, kGetFailed, kOk},
                        10),
            // Failed passes end at 10, 220, 630, 1440, 2450; the pass at 3450
            // succeeds and the ticks count from it; the failure at 3650 starts
            // the doubling over.
            (std::vector<int64_t>{0, 210, 620, 1430, 2440, 3450, 3550, 3650, 3860}));
  EXPECT_EQ(uniform.asked, (std::vector<uint64_t>{200000000, 400000000, 800000000, 1000000000,
                                                  1000000000, 200000000}));
}

TEST(RunPacedLoop, BackoffPausesAreJitteredAndRetryAfterIsHonoured) {
  // Jitter at half the range, then a control plane asking for 3 s, then 30 s (over the cap).
  ScriptedUniform uniform{{500}};
  std::vector<std::optional<std::chrono::nanoseconds>> asked = {std::nullopt, 3s, 30s};
  size_t failed = 0;
  const Pacing pacing{
      .backoffMax = 10s, .retryAfter = [&] { return asked[failed++]; }, .uniform = uniform.Get()};
  EXPECT_EQ(pacedStarts(1s, pacing, {kGetFailed, kGetFailed, kGetFailed, kOk}),
            (std::vector<int64_t>{0, 1000, 4000, 14000}));
  EXPECT_EQ(failed, 3u);
}

TEST(BackoffDelay, StaysWithinZeroAndTheCappedDoubling) {
  struct Case {
    std::chrono::nanoseconds interval, max;
    int64_t failures;
    std::chrono::nanoseconds ceiling;
  };
  const Case cases[] = {
      {100ms, 1s, 1, 200ms},
      {100ms, 1s, 3, 800ms},
      {100ms, 1s, 4, 1s},
      {100ms, 1s, 1000000, 1s},
      {10s, 1s, 1, 1s},  // a cap below the interval caps the first pause too
      {std::chrono::nanoseconds(INT64_MAX / 3), std::chrono::nanoseconds(INT64_MAX - 5), 70,
       std::chrono::nanoseconds(INT64_MAX - 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    std::set<int64_t> seen;
    for (uint64_t seed = 1; seed <= 50; ++seed) {
      std::chrono::nanoseconds d =
          BackoffDelay(c.interval, c.max, c.failures, std::nullopt, SeededUniform(seed));
      EXPECT_GE(d, 0ns);
      EXPECT_LE(d, c.ceiling);
      seen.insert(d.count());
    }
    EXPECT_GT(seen.size(), 40u);  // full jitter: spread over the range, not fixed
    ScriptedUniform top{{1000}};
    EXPECT_EQ(BackoffDelay(c.interval, c.max, c.failures, std::nullopt, top.Get()), c.ceiling);
  }
}

TEST(BackoffDelay, RetryAfterRaisesThePauseUpToTheCap) {
  struct Case {
    std::optional<std::chrono::nanoseconds> retryAfter;
    uint64_t permille;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {std::nullopt, 500, 100ms},
      {0s, 500, 100ms},
      {50ms, 500, 100ms},
      {3s, 500, 3s},
      {3s, 0, 3s},
      {1h, 500, 10s},
      {10s, 1000, 10s},
      {std::chrono::nanoseconds::max(), 0, 10s},
  };
  for (const Case& c : cases) {
    ScriptedUniform uniform{{c.permille}};
    EXPECT_EQ(BackoffDelay(100ms, 10s, 1, c.retryAfter, uniform.Get()), c.want);
  }
}

}  // namespace
}  // namespace compute::agent

namespace compute::agent {
namespace {

// A kick raised during a pass, or a wanted time, brings a pass before the
// tick, which stays due; without either, the ticks are as ever.
TEST(RunPacedLoop, AKickOrAWantedTimeBringsAPassBeforeTheTick) {
  FakeClock clock;
  base::Cancellation cancel;
  base::Kick kick;
  const base::TimePoint t0 = clock.Now();
  std::vector<int64_t> starts;
  // Pass 1 kicks (a QEMU ended during it); pass 3 asks for a pass at 150 ms.
  std::optional<base::TimePoint> wanted;
  Pacing pacing{.kick = &kick, .wakeAt = [&] {
                  std::optional<base::TimePoint> at = wanted;
                  wanted.reset();
                  return at;
                }};
  RunPacedLoop(
      100ms, cancel,
      [&] {
        starts.push_back((clock.Now() - t0) / 1ms);
        clock.Advance(10ms);
        if (starts.size() == 1) kick.Raise();
        if (starts.size() == 3) wanted = t0 + 150ms;
        if (starts.size() == 5) cancel.Cancel();
        return PassOutcome::kOk;
      },
      pacing, clock);
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 10, 100, 150, 200}));
}

// A cancellation wakes the loop through its kick, as the agent raises both.
TEST(RunPacedLoop, ARaisedKickEndsARealWaitAndTheCancellationTheLoop) {
  base::Cancellation cancel;
  base::Kick kick;
  std::atomic<int> passes = 0;
  std::thread loop([&] {
    RunPacedLoop(
        std::chrono::hours(1), cancel,
        [&] {
          ++passes;
          return PassOutcome::kOk;
        },
        Pacing{.kick = &kick});
  });
  kick.Raise();
  ASSERT_TRUE(testsupport::WaitFor([&] { return passes.load() == 2; }, 60s));
  cancel.Cancel();
  kick.Raise();
  loop.join();  // would hang for an hour if the wait ignored them
  EXPECT_EQ(passes.load(), 2);
}

}  // namespace
}  // namespace compute::agent
