/*
 * Keeps time as a stored value that moves only when a method changes it, with one mutex over the
 * time, the recorded pauses and the hook. Sleep and WaitReadable run the hook first, then record
 * and advance.
 */
#include "support/fake_clock.h"

#include <poll.h>

namespace compute::testsupport {

base::TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Sleep(std::chrono::nanoseconds d) {
  // The hook is copied under the lock but runs without it, so it may call Advance or Now on this
  // clock; mu_ is not recursive.
  std::function<void()> onSleep;
  {
    std::lock_guard lock(mu_);
    onSleep = onSleep_;
  }
  if (onSleep) onSleep();
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  now_ += d;
}

bool FakeClock::WaitReadable(int fd, std::chrono::nanoseconds d) {
  std::function<void()> onSleep;
  {
    std::lock_guard lock(mu_);
    onSleep = onSleep_;
  }
  if (onSleep) onSleep();
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // A zero timeout makes poll answer at once. It follows the hook, so data the hook sends to fd
  // counts as arrived.
  const bool readable = ::poll(&p, 1, 0) > 0;
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  if (!readable) now_ += d;
  return readable;
}

bool FakeClock::SleepUntil(base::TimePoint deadline, const base::Cancellation& cancel) {
  if (cancel.Cancelled()) return true;
  std::lock_guard lock(mu_);
  now_ = deadline;
  return false;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::OnSleep(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onSleep_ = std::move(f);
}

}  // namespace compute::testsupport
