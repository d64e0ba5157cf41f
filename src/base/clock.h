// Time as the program sees it: now, pauses, and waits that a cancellation cuts
// short. Code that pauses takes a Clock, so that tests can drive time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/fd.h"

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
  // A descriptor that polls readable once cancelled, for waits on other
  // descriptors too; -1 when none can be had (the waiter then looks at
  // Cancelled() between slices). Made at the first call, kept to the end.
  int Fd() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  mutable UniqueFd fd_;  // guarded by mu_
};

// A wake-up for a loop that sleeps: raised from any thread, taken by the loop.
// A raise that comes while the loop does not sleep is kept for its next sleep.
class Kick {
 public:
  void Raise();
  // What the loop's next sleep waits on: cancelled once raised.
  std::shared_ptr<const Cancellation> Sleeper();
  // Whether it was raised since the last Take; clears it.
  bool Take();

 private:
  std::mutex mu_;
  bool raised_ = false;
  std::shared_ptr<Cancellation> current_ = std::make_shared<Cancellation>();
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
