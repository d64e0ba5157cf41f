// Time as the program sees it: now, pauses, and waits that a cancellation cuts
// short. Code that pauses takes a Clock, so that tests can drive time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace compute::base {

// A point on the monotonic clock.
using TimePoint = std::chrono::steady_clock::time_point;

// Set once, by one task, and seen by all; the loops look at it only between
// passes.
class Cancellation {
 public:
  void Cancel();
  bool Cancelled() const;
  // Waits on the monotonic clock until deadline or cancellation; true when cancelled.
  bool WaitUntil(TimePoint deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

// The seam for time. RealClock() is the monotonic clock and real sleeps; a
// test's clock records the pauses asked for and moves its time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Returns after d.
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // Returns at deadline, or earlier (true) when cancelled.
  virtual bool SleepUntil(TimePoint deadline, const Cancellation& cancel) = 0;
  // Returns after d, or earlier (true) once fd is readable (or in error): a
  // pause that an event cuts short.
  virtual bool WaitReadable(int fd, std::chrono::nanoseconds d) = 0;
};

// The one real clock, shared by every thread.
Clock& RealClock();

}  // namespace compute::base
