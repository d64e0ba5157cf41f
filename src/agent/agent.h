// The agent at work: both sync loops with their pacing, their health as the
// service manager hears it and their metrics, until SIGINT or SIGTERM.
#pragma once

#include <string_view>

#include "config/config.h"

namespace compute::agent {

// What the process needs before anything else runs: a peer that closes its
// end fails a write instead of ending the agent, and the memory of a pass is
// kept for the next one.
void PrepareProcess();

// Runs the agent that cfg describes until SIGINT or SIGTERM, then lets the
// passes in progress finish. Call before any other thread starts. The exit
// status: 0 after a stop, 1 when the metrics address cannot be served.
int Run(const config::Config& cfg, std::string_view version);

}  // namespace compute::agent
