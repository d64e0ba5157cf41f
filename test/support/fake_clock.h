// Test support: a clock driven by hand, for code that pauses.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace compute::testsupport {

// Time stands still until a sleep or Advance moves it. Sleep records the pause
// asked for and moves time by it; SleepUntil moves time to the deadline
// (unless cancelled) without a record; WaitReadable records its pause like
// Sleep and, when the descriptor is readable right then, ends it at once
// (time stays), else moves time by all of it. Never waits. Safe across threads.
class FakeClock : public base::Clock {
 public:
  base::TimePoint Now() override;
  void Sleep(std::chrono::nanoseconds d) override;
  bool SleepUntil(base::TimePoint deadline, const base::Cancellation& cancel) override;
  bool WaitReadable(int fd, std::chrono::nanoseconds d) override;

  // Moves time forward by d, as work that takes time would.
  void Advance(std::chrono::nanoseconds d);
  // Every pause of Sleep and WaitReadable asked for so far, in order.
  std::vector<std::chrono::nanoseconds> Sleeps() const;
  // Runs f at the start of every Sleep and WaitReadable (before time moves), on
  // the sleeping thread.
  void OnSleep(std::function<void()> f);

 private:
  mutable std::mutex mu_;
  base::TimePoint now_ = base::TimePoint(std::chrono::seconds(1000));
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void()> onSleep_;
};

}  // namespace compute::testsupport
