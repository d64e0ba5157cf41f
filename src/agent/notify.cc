/*
 * Wraps libsystemd's notification and watchdog calls; a failed query, a disabled watchdog and a
 * zero interval all become nullopt.
 */
#include "agent/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace compute::agent {

void Notify(const char* state) { (void)sd_notify(0, state); }

std::optional<std::chrono::microseconds> WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace compute::agent
