/*
 * Delivers a cancellation by two routes, a condition variable for timed waits and an eventfd for
 * polls, and builds a reusable wake-up and the real monotonic clock around it. A Cancellation is
 * never reset, so Kick swaps in a fresh one whenever a raise is taken.
 */
#include "base/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

namespace compute::base {

void Cancellation::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (fd_) {
      // Nothing here reads the counter back, so the descriptor stays readable for every later
      // poll.
      const uint64_t one = 1;
      (void)!::write(fd_.get(), &one, sizeof one);
    }
  }
  cv_.notify_all();
}

int Cancellation::Fd() const {
  std::lock_guard lock(mu_);
  if (!fd_) {
    // A counter starting at 1 covers a Cancel that came before the descriptor existed. Flag and
    // descriptor share the lock, so neither order loses the wake-up.
    fd_ = UniqueFd(::eventfd(cancelled_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  return fd_ ? fd_.get() : -1;
}

void Kick::Raise() {
  std::shared_ptr<Cancellation> current;
  {
    std::lock_guard lock(mu_);
    raised_ = true;
    current = current_;
  }
  // The local shared_ptr keeps this object alive if Take replaces current_ in between.
  current->Cancel();
}

std::shared_ptr<const Cancellation> Kick::Sleeper() {
  std::lock_guard lock(mu_);
  return current_;
}

bool Kick::Take() {
  std::lock_guard lock(mu_);
  const bool raised = raised_;
  if (raised) {
    raised_ = false;
    // Sleepers handed out earlier stay cancelled, so the loop must call Sleeper again after a
    // successful Take or its next sleep ends at once.
    current_ = std::make_shared<Cancellation>();
  }
  return raised;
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
  bool WaitReadable(int fd, std::chrono::nanoseconds d) override {
    const TimePoint deadline = Now() + d;
    for (;;) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      // Clamped at zero because ppoll rejects a negative timeout; past the deadline it still looks
      // once. 1500000000 ns splits into 1 s and 500000000 ns.
      const auto left =
          std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - Now()));
      const timespec ts{.tv_sec = static_cast<time_t>(left.count() / 1000000000),
                        .tv_nsec = static_cast<long>(left.count() % 1000000000)};
      const int n = ::ppoll(&p, 1, &ts, nullptr);
      if (n > 0) return true;
      // A signal cuts the pause short: it goes on for what is left of it.
      if (n < 0 && errno == EINTR) continue;
      // A poll that cannot be made leaves a plain pause.
      if (n < 0) std::this_thread::sleep_until(deadline);
      return false;
    }
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock c;
  return c;
}

}  // namespace compute::base
