// Whether the two sync loops are alive: what the agent tells the service
// manager (ready once both loops have made a pass, keep-alives while no pass
// hangs).
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "domain/records.h"

namespace compute::agent {

using domain::List;

// Records when each loop's passes start and end. A loop that waits for its
// next tick is healthy however long the sync interval; only a pass that has
// run longer than stallAfter (counted from its start or from its last step,
// for a pass that starts or stops many VMs) counts as hung. Safe across
// threads.
class Health {
 public:
  Health(std::chrono::nanoseconds stallAfter, base::Clock& clock)
      : stallAfter_(stallAfter), clock_(clock) {}

  void PassStarted(List loop);
  // True for the one end that completes the first pass of both loops: the
  // moment the agent is ready. A pass that ends, whatever its outcome, counts.
  bool PassEnded(List loop);
  // A step of the running pass (a start, a stop, an attach) has ended.
  void StepEnded(List loop);

  bool Ready() const;
  // False while some loop has a pass that has made no progress for longer
  // than stallAfter.
  bool Live() const;

 private:
  struct LoopState {
    bool passEnded = false;                       // at least one pass ended
    std::optional<base::TimePoint> running = {};  // last progress of the pass in progress
  };

  const std::chrono::nanoseconds stallAfter_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::array<LoopState, 2> loops_;
  bool ready_ = false;
};

// What the keep-alive thread tells the manager at one tick, in this order:
// "WATCHDOG=1" when the manager watches the agent and no pass hangs; and,
// until the agent is ready and while no pass hangs,
// "EXTEND_TIMEOUT_USEC=<extension>", so that long first passes (many VMs to
// start after a reboot) are not ended by the manager's start-up time-out.
std::vector<std::string> KeepAliveMessages(const Health& health, bool watched,
                                           std::chrono::microseconds extension);

}  // namespace compute::agent
