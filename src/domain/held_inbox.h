// The VMs the host holds, handed from the VM loop to a thread of its own that
// watches them (the console keeper, the death watch): the latest list waits
// here, and a descriptor wakes the thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "domain/records.h"

namespace compute::domain {

// Safe across threads.
class HeldInbox {
 public:
  HeldInbox();
  HeldInbox(const HeldInbox&) = delete;
  HeldInbox& operator=(const HeldInbox&) = delete;

  // Polls readable while a list or the stop waits; -1 when no descriptor
  // could be had (errno tells), and then nothing works.
  int Fd() const { return wake_.get(); }

  // Leaves held's owners for the thread and wakes it; a steady pass holds the
  // same VMs, and then nothing is copied and nobody woken, unless the thread
  // lacks some of them.
  void Post(const std::vector<ComputeVM>& held);
  // Wakes the thread for good.
  void Stop();
  // Once Fd polled readable: false for the stop; else true, with the list
  // left since the last Take, if any.
  bool Take(std::optional<std::vector<std::string>>& owners);
  // The thread lacks some of the last list (a directory not watched, a QEMU
  // not found): the next Post is taken even if it is the same list.
  void SetIncomplete(bool incomplete);

 private:
  void wake();

  base::UniqueFd wake_;  // an eventfd
  std::mutex mu_;
  std::optional<std::vector<std::string>> pending_;  // guarded by mu_
  std::vector<std::string> last_;                    // guarded by mu_
  bool incomplete_ = false;                          // guarded by mu_
  bool stop_ = false;                                // guarded by mu_
};

}  // namespace compute::domain
