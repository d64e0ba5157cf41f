/*
 * Tracks the passes of both loops under one mutex. A loop's running time is its pass's start or
 * last step, and empty between passes; Live measures hangs from it, and KeepAliveMessages turns
 * Live and Ready into messages.
 */
#include "agent/health.h"

namespace compute::agent {

void Health::PassStarted(List loop) {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  loops_[static_cast<size_t>(loop)].running = now;
}

bool Health::PassEnded(List loop) {
  std::lock_guard lock(mu_);
  LoopState& s = loops_[static_cast<size_t>(loop)];
  s.running.reset();
  s.passEnded = true;
  if (ready_) return false;
  for (const LoopState& l : loops_) {
    if (!l.passEnded) return false;
  }
  // Set under the lock, so one caller alone gets true even when both first passes end together.
  ready_ = true;
  return true;
}

void Health::StepEnded(List loop) {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  LoopState& s = loops_[static_cast<size_t>(loop)];
  // A step outside a pass must not set running, or an idle loop would later count as hung.
  if (s.running) s.running = now;
}

bool Health::Ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

bool Health::Live() const {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  for (const LoopState& l : loops_) {
    if (l.running && now - *l.running > stallAfter_) return false;
  }
  return true;
}

std::vector<std::string> KeepAliveMessages(const Health& health, bool watched,
                                           std::chrono::microseconds extension) {
  std::vector<std::string> out;
  if (!health.Live()) return out;
  if (watched) out.emplace_back("WATCHDOG=1");
  if (!health.Ready()) out.push_back("EXTEND_TIMEOUT_USEC=" + std::to_string(extension.count()));
  return out;
}

}  // namespace compute::agent
