// The two sync loops: a pass at once, then a pass per tick until cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace compute::cmd {

using Clock = std::chrono::steady_clock;

// Set once by the main task on the first SIGINT or SIGTERM; the loops look at
// it only between passes.
class Cancellation {
 public:
  void Cancel();
  bool Cancelled() const;
  // Waits until deadline or cancellation; true when cancelled.
  bool WaitUntil(Clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

// Time as the loop sees it; tests drive it by hand.
class LoopTime {
 public:
  virtual ~LoopTime() = default;
  virtual Clock::time_point Now() = 0;
  // Returns at deadline, or earlier (true) when cancelled.
  virtual bool SleepUntil(Clock::time_point deadline, const Cancellation& cancel) = 0;
};
LoopTime& RealTime();

// The first tick after now: ticks fall on start + k * interval (k >= 1).
// Saturates instead of overflowing for intervals near the 64-bit limit.
Clock::time_point NextTick(Clock::time_point start, std::chrono::nanoseconds interval,
                           Clock::time_point now);

// Runs pass at once, then once per tick until cancelled. A tick that falls due
// while a pass runs is kept (one at most) and starts the next pass as soon as
// the running one ends; further ticks in that time are dropped. When a tick and
// the cancellation are both pending, the cancellation wins.
void RunLoop(std::chrono::nanoseconds interval, const Cancellation& cancel,
             const std::function<void()>& pass, LoopTime& time = RealTime());

}  // namespace compute::cmd
