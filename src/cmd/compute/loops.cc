#include "cmd/compute/loops.h"

namespace compute::cmd {

void Cancellation::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool Cancellation::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Cancellation::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // Wait in bounded slices: a deadline centuries away must not overflow the
  // conversion to the condition variable's clock.
  constexpr auto kSlice = std::chrono::hours(24);
  while (!cancelled_) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = deadline - now;
    cv_.wait_for(lock, left < kSlice ? left : Clock::duration(kSlice));
  }
  return true;
}

namespace {

class SystemTime : public LoopTime {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  bool SleepUntil(Clock::time_point deadline, const Cancellation& cancel) override {
    return cancel.WaitUntil(deadline);
  }
};

}  // namespace

LoopTime& RealTime() {
  static SystemTime t;
  return t;
}

Clock::time_point NextTick(Clock::time_point start, std::chrono::nanoseconds interval,
                           Clock::time_point now) {
  const auto max = Clock::time_point::max();
  auto elapsed = now < start ? Clock::duration::zero() : now - start;
  auto k = elapsed / interval + 1;
  // start + k * interval, saturated at the clock's end.
  auto room = max - start;
  if (k > room / interval) return max;
  return start + k * interval;
}

void RunLoop(std::chrono::nanoseconds interval, const Cancellation& cancel,
             const std::function<void()>& pass, LoopTime& time) {
  const Clock::time_point start = time.Now();
  Clock::time_point next = NextTick(start, interval, start);
  pass();
  for (;;) {
    if (cancel.Cancelled()) return;
    if (time.Now() < next && time.SleepUntil(next, cancel)) return;
    // The tick at `next` is taken; the ones that fell due during the pass are gone.
    next = NextTick(start, interval, time.Now());
    pass();
  }
}

}  // namespace compute::cmd
