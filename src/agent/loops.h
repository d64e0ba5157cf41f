// The two sync loops: a pass at once, then a pass per tick until cancelled;
// optionally spread over a fleet (a random first wait) and slowed down while
// the passes fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "agent/passes.h"
#include "base/clock.h"

namespace compute::agent {

// The first tick after now: ticks fall on start + k * interval (k >= 1).
// Saturates instead of overflowing for intervals near the 64-bit limit.
base::TimePoint NextTick(base::TimePoint start, std::chrono::nanoseconds interval,
                         base::TimePoint now);

// Runs pass at once, then once per tick until cancelled. A tick that falls due
// while a pass runs is kept (one at most) and starts the next pass as soon as
// the running one ends; further ticks in that time are dropped. When a tick and
// the cancellation are both pending, the cancellation wins. Time is clock's.
void RunLoop(std::chrono::nanoseconds interval, const base::Cancellation& cancel,
             const std::function<void()>& pass, base::Clock& clock = base::RealClock());

// Uniform random numbers in [0, n]: an engine of its own (copies share it,
// so one loop alone may call it), or a test's function. Empty by default.
class Uniform {
 public:
  Uniform() = default;
  explicit Uniform(std::function<uint64_t(uint64_t n)> f) : f_(std::move(f)) {}
  explicit Uniform(std::shared_ptr<std::mt19937_64> engine) : engine_(std::move(engine)) {}
  uint64_t operator()(uint64_t n) const;
  explicit operator bool() const { return engine_ != nullptr || f_ != nullptr; }

 private:
  std::shared_ptr<std::mt19937_64> engine_;
  std::function<uint64_t(uint64_t n)> f_;
};

// Seeded from the system's entropy, so that hosts started together differ.
Uniform RandomUniform();
Uniform SeededUniform(uint64_t seed);

// How a loop spreads and slows its passes. All zero: RunLoop's ticks exactly.
struct Pacing {
  std::string name = {};                     // the loop, in its log lines
  std::chrono::nanoseconds splay = {};       // first pass after a random wait in [0, splay)
  std::chrono::nanoseconds backoffMax = {};  // 0: failed passes change nothing
  // The wait the control plane asked for in its last answer, read after a
  // failed pass; may be empty.
  std::function<std::optional<std::chrono::nanoseconds>()> retryAfter = {};
  Uniform uniform = {};  // empty: RandomUniform()
  // Raised when something needs a pass before the next tick (a VM's QEMU
  // ended, a stop ended); may be null. Whoever cancels must raise it too.
  base::Kick* kick = nullptr;
  // The next time, besides the ticks, at which a pass is wanted (a restart's
  // wait ends); asked after each pass; may be empty. Only with kick.
  std::function<std::optional<base::TimePoint>()> wakeAt = {};
};

// The pause after the failures-th failed pass in a row (failures >= 1) with
// backoff on: uniform in [0, min(interval * 2^failures, backoffMax)] ("full
// jitter"), raised to retryAfter when the control plane asked for more, and
// never above backoffMax.
std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds interval,
                                      std::chrono::nanoseconds backoffMax, int64_t failures,
                                      std::optional<std::chrono::nanoseconds> retryAfter,
                                      const Uniform& uniform);

// RunLoop with pacing. With a splay, the first pass waits its random share of
// it (a cancellation then ends the loop without a pass) and the ticks count
// from its end. With backoff, a pass that does not end kOk is followed by the
// pause of BackoffDelay instead of the next tick; the first pass that ends kOk
// again starts a new rhythm of ticks from its own start. With a kick, a raise
// (during a pass or a wait) or a time of wakeAt ends the wait between ticks
// with a pass at once; the tick stays due. While passes fail, the backoff's
// pauses hold kicks back.
void RunPacedLoop(std::chrono::nanoseconds interval, const base::Cancellation& cancel,
                  const std::function<PassOutcome()>& pass, const Pacing& pacing,
                  base::Clock& clock = base::RealClock());

}  // namespace compute::agent
