// Messages to the service manager that started the agent, for a unit of type
// notify. Without NOTIFY_SOCKET in the environment nothing is sent.
#pragma once

#include <chrono>
#include <optional>

namespace compute::agent {

// Sends state ("READY=1", "WATCHDOG=1", "STOPPING=1"); a failure to send is
// ignored, as the manager then learns of it by its own time-outs.
void Notify(const char* state);

// How often the manager wants keep-alives at the latest (WATCHDOG_USEC, for
// this process); nullopt when it does not watch the agent.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace compute::agent
