#include "base/clock.h"

#include <thread>

namespace compute::base {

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

bool Cancellation::WaitUntil(TimePoint deadline) const {
  std::unique_lock lock(mu_);
  // Wait in bounded slices: a deadline centuries away must not overflow the
  // conversion to the condition variable's clock.
  constexpr auto kSlice = std::chrono::hours(24);
  while (!cancelled_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = deadline - now;
    cv_.wait_for(lock, left < kSlice ? left : std::chrono::steady_clock::duration(kSlice));
  }
  return true;
}

namespace {

class SystemClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  bool SleepUntil(TimePoint deadline, const Cancellation& cancel) override {
    return cancel.WaitUntil(deadline);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock c;
  return c;
}

}  // namespace compute::base
