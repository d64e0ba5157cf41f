// How a VM whose QEMU keeps dying is started again: at once after a long
// life, after a wait that doubles with each short one.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "domain/records.h"
#include "reconcile/reconcile.h"

namespace compute::agent {

class RestartBackoff {
 public:
  // A QEMU that dies within this of its start counts as one more step.
  static constexpr std::chrono::seconds kShortLife{60};
  // The wait after the first short life; each further one doubles it.
  static constexpr std::chrono::seconds kFirstWait{1};

  // max 0: every dead VM is started again at once. Times are clock's.
  RestartBackoff(std::chrono::nanoseconds max, base::Clock& clock) : max_(max), clock_(clock) {}

  // A start of the owner's VM went through now. Safe from the threads that
  // run a pass's starts side by side.
  void Started(const std::string& ownerID);
  // Takes the deaths the plan found (one WARN for each that makes its VM
  // wait), then leaves out of its starts every owner whose wait has not
  // ended; its VM is then not started, and so not held, until it has.
  void Apply(reconcile::VMPlan& plan);
  // What a pass left: owners neither desired nor waiting any more are
  // forgotten (now and then). A VM's count of short lives starts afresh at a
  // death after a long life.
  void PassEnded(const std::vector<domain::ComputeVM>& desired);
  // The owners that wait now, and until when.
  std::vector<std::pair<std::string, base::TimePoint>> Waiting() const;
  // The earliest end of a wait still ahead; nullopt when none.
  std::optional<base::TimePoint> NextEnd() const;

 private:
  struct Owner {
    std::optional<base::TimePoint> startedAt = {};
    int shortLives = 0;                         // in a row
    std::optional<base::TimePoint> until = {};  // no start before
  };

  const std::chrono::nanoseconds max_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Owner> owners_;
};

}  // namespace compute::agent
