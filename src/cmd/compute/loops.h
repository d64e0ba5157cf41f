// The two sync loops: a pass at once, then a pass per tick until cancelled.
#pragma once

#include <chrono>
#include <functional>

#include "base/clock.h"

namespace compute::cmd {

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

}  // namespace compute::cmd
