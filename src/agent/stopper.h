// Stops of VMs that run beside the VM loop's passes: a dropped VM's
// power-down never holds up another VM's start, restart or stop.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "domain/records.h"
#include "reconcile/reconcile.h"

namespace compute::agent {

// Each stop runs on a thread of its own, all of them at once, outside the
// pass's slots for starts. The VM loop begins them and takes their ends;
// the attachment loop asks which VMs are going. Safe across threads.
class Stopper {
 public:
  // stop stops one owner's VM (true when it stopped and its directory is
  // gone); ended, when given, is told on the stop's thread as each ends.
  Stopper(std::function<bool(const std::string& ownerID)> stop, std::function<void()> ended = {});
  // Waits for every stop begun.
  ~Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // Begins vm's stop, unless one of its owner's runs or has not been taken.
  // Without a thread to be had, the stop runs here.
  void Begin(const domain::ComputeVM& vm);
  // The owners whose stop runs or has ended without being taken.
  reconcile::Going Going() const;
  bool IsGoing(const std::string& ownerID) const;
  // The stops that have ended since the last call, in the order they ended.
  std::vector<reconcile::StopEnded> TakeEnded();
  // Returns once every stop begun has ended.
  void Wait();

 private:
  struct Stop {
    domain::ComputeVM vm;
    std::optional<bool> stopped = {};  // set when it has ended
    std::thread thread = {};
  };

  void finish(const std::string& ownerID, bool stopped);

  std::function<bool(const std::string&)> stop_;
  std::function<void()> ended_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Stop> stops_;  // by owner
  std::vector<std::string> endOrder_;  // owners whose stop ended, not taken
};

}  // namespace compute::agent
