/*
 * Runs a pass over and over on a fixed grid of ticks, with an optional random first wait, growing
 * pauses while passes fail, and early wake-ups. RunLoop only hands RunPacedLoop an empty Pacing,
 * so one loop body serves both. That body carries three values from pass to pass: the grid's
 * origin, the next due time and the failures in a row. NextTick counts from the origin, not from
 * the last tick, so a late pass does not shift the grid.
 */
#include "agent/loops.h"

#include <algorithm>
#include <memory>
#include <random>

#include "base/log.h"

namespace compute::agent {
namespace {

using std::chrono::nanoseconds;

// now + d, saturated at the clock's end.
base::TimePoint after(base::TimePoint now, nanoseconds d) {
  // Compares with the room left, because adding first could overflow.
  if (d > base::TimePoint::max() - now) return base::TimePoint::max();
  return now + d;
}

// A uniform duration in [0, d].
nanoseconds pick(const Uniform& uniform, nanoseconds d) {
  // Nothing is drawn for an empty range: a splay of 1 ns arrives here as 0.
  if (d <= nanoseconds::zero()) return nanoseconds::zero();
  auto n = static_cast<uint64_t>(d.count());
  // A function given by the caller may answer above n; the min keeps the result in range and the
  // cast valid.
  return nanoseconds(static_cast<int64_t>(std::min(uniform(n), n)));
}

}  // namespace

base::TimePoint NextTick(base::TimePoint start, std::chrono::nanoseconds interval,
                         base::TimePoint now) {
  const auto max = base::TimePoint::max();
  auto elapsed = now < start ? base::TimePoint::duration::zero() : now - start;
  // Whole ticks passed, plus one. With start 5 s and interval 10 s, now 34 s gives 29 / 10 + 1 =
  // 3, so 35 s; a now exactly on 15 s gives 25 s. The interval must not be zero.
  auto k = elapsed / interval + 1;
  // start + k * interval, saturated at the clock's end.
  auto room = max - start;
  if (k > room / interval) return max;
  return start + k * interval;
}

void RunLoop(std::chrono::nanoseconds interval, const base::Cancellation& cancel,
             const std::function<void()>& pass, base::Clock& clock) {
  RunPacedLoop(
      interval, cancel,
      [&] {
        pass();
        return PassOutcome::kOk;
      },
      Pacing{}, clock);
}

uint64_t Uniform::operator()(uint64_t n) const {
  // An engine takes precedence over a function. Drawing advances the engine shared by all copies,
  // although the operator is const.
  if (engine_) return std::uniform_int_distribution<uint64_t>(0, n)(*engine_);
  return f_(n);
}

Uniform RandomUniform() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return Uniform(std::make_shared<std::mt19937_64>(seed));
}

Uniform SeededUniform(uint64_t seed) {
  // seed_seq keeps 32 bits of each value, so the seed goes in as two halves.
  std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
  return Uniform(std::make_shared<std::mt19937_64>(seq));
}

std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds interval,
                                      std::chrono::nanoseconds backoffMax, int64_t failures,
                                      std::optional<std::chrono::nanoseconds> retryAfter,
                                      const Uniform& uniform) {
  // interval * 2^failures, doubled only while below the cap, so it cannot overflow.
  nanoseconds ceiling = interval;
  // With 100 ms and a cap of 1 s this goes 200, 400, 800, 1600 ms and stops, however many failures
  // there are; the min below brings 1600 back to the cap.
  for (int64_t i = 0; i < failures && ceiling < backoffMax; ++i) {
    ceiling = ceiling > nanoseconds::max() / 2 ? nanoseconds::max() : ceiling * 2;
  }
  nanoseconds delay = pick(uniform, std::min(ceiling, backoffMax));
  if (retryAfter && *retryAfter > delay) delay = *retryAfter;
  return std::min(delay, backoffMax);
}

void RunPacedLoop(std::chrono::nanoseconds interval, const base::Cancellation& cancel,
                  const std::function<PassOutcome()>& pass, const Pacing& pacing,
                  base::Clock& clock) {
  const bool backoff = pacing.backoffMax > nanoseconds::zero();
  const bool splay = pacing.splay > nanoseconds::zero();
  // Seeds an engine only if something will draw from it; without splay and backoff an empty
  // Uniform is never called.
  const Uniform uniform = pacing.uniform || !(backoff || splay) ? pacing.uniform : RandomUniform();
  if (splay) {
    const nanoseconds wait = pick(uniform, pacing.splay - nanoseconds(1));
    base::LogInfo("sync splay", {{"loop", pacing.name}, {"wait", wait}});
    if (clock.SleepUntil(after(clock.Now(), wait), cancel)) return;
  }
  base::TimePoint start = clock.Now();
  base::TimePoint next = NextTick(start, interval, start);
  int64_t failures = 0;
  for (;;) {
    const base::TimePoint began = clock.Now();
    const PassOutcome outcome = pass();
    if (backoff && outcome != PassOutcome::kOk) {
      ++failures;
      std::optional<nanoseconds> asked;
      if (pacing.retryAfter) asked = pacing.retryAfter();
      const nanoseconds delay = BackoffDelay(interval, pacing.backoffMax, failures, asked, uniform);
      base::LogInfo("sync backing off",
                    {{"loop", pacing.name}, {"failures", failures}, {"delay", delay}});
      // Counted from the end of the failed pass: one ending at 10 ms with a delay of 200 ms is
      // followed at 210 ms.
      next = after(clock.Now(), delay);
    } else if (backoff && failures > 0) {
      // Back on ticks, counted from this pass: hosts that failed together
      // keep the spread their jitter gave them.
      failures = 0;
      start = began;
      next = NextTick(start, interval, clock.Now());
    }
    if (cancel.Cancelled()) return;
    if (pacing.kick != nullptr && failures == 0) {
      // Woken early by a raise or at a wanted time: a pass now, the tick
      // still due.
      base::TimePoint until = next;
      if (pacing.wakeAt) {
        if (std::optional<base::TimePoint> at = pacing.wakeAt(); at && *at < until) until = *at;
      }
      if (clock.Now() < until) {
        // A raise ends this sleep, but cancel itself does not, so cancel is looked at again
        // afterwards.
        const std::shared_ptr<const base::Cancellation> sleeper = pacing.kick->Sleeper();
        clock.SleepUntil(until, *sleeper);
        if (cancel.Cancelled()) return;
      }
      // Taken even when the tick is due, so that one pass answers both. It happens before the
      // pass, which leaves a raise made during that pass for the next wait.
      const bool kicked = pacing.kick->Take();
      // Going round without touching next is what keeps the tick due after an early pass.
      if ((kicked || until < next) && clock.Now() < next) continue;
    } else if (clock.Now() < next && clock.SleepUntil(next, cancel)) {
      return;
    }
    // The tick at `next` is taken; the ones that fell due during the pass are gone.
    if (failures == 0) next = NextTick(start, interval, clock.Now());
  }
}

}  // namespace compute::agent
