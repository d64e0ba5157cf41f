#include "cmd/compute/loops.h"

namespace compute::cmd {

base::TimePoint NextTick(base::TimePoint start, std::chrono::nanoseconds interval,
                         base::TimePoint now) {
  const auto max = base::TimePoint::max();
  auto elapsed = now < start ? base::TimePoint::duration::zero() : now - start;
  auto k = elapsed / interval + 1;
  // start + k * interval, saturated at the clock's end.
  auto room = max - start;
  if (k > room / interval) return max;
  return start + k * interval;
}

void RunLoop(std::chrono::nanoseconds interval, const base::Cancellation& cancel,
             const std::function<void()>& pass, base::Clock& clock) {
  const base::TimePoint start = clock.Now();
  base::TimePoint next = NextTick(start, interval, start);
  pass();
  for (;;) {
    if (cancel.Cancelled()) return;
    if (clock.Now() < next && clock.SleepUntil(next, cancel)) return;
    // The tick at `next` is taken; the ones that fell due during the pass are gone.
    next = NextTick(start, interval, clock.Now());
    pass();
  }
}

}  // namespace compute::cmd
