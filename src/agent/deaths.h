// Learning at once that a held VM's QEMU has ended, without looking at every
// VM: one process descriptor per QEMU, all polled by one thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "domain/held_inbox.h"
#include "domain/records.h"

namespace compute::agent {

// Each held VM's QEMU is found as the owner of its QMP socket and watched
// through a pidfd; its end is told once, on the watch's thread. A QEMU that
// cannot be found now (not running, or the kernel gives no pidfd) is looked
// for again at the next SetHeld: the passes still see it. The destructor
// stops the thread and waits for it.
class DeathWatch {
 public:
  // died is told the owner and the pid of each QEMU that ended while held.
  static Result<std::unique_ptr<DeathWatch>> Start(
      std::string workDirRoot, std::function<void(const std::string& ownerID, pid_t pid)> died);
  ~DeathWatch();
  DeathWatch(const DeathWatch&) = delete;
  DeathWatch& operator=(const DeathWatch&) = delete;

  // The VMs the host holds now; returns at once, the thread does the work.
  // Safe from any thread.
  void SetHeld(const std::vector<domain::ComputeVM>& held);

 private:
  struct Watched {
    pid_t pid = 0;
    base::UniqueFd fd;
  };

  DeathWatch(std::string workDirRoot, std::function<void(const std::string&, pid_t)> died);
  void run();
  void apply(const std::vector<std::string>& owners);

  const std::string workDirRoot_;
  const std::function<void(const std::string&, pid_t)> died_;
  domain::HeldInbox inbox_;                 // a new list, or the stop
  std::map<std::string, Watched> watched_;  // only the thread touches it
  std::thread thread_;
};

}  // namespace compute::agent
