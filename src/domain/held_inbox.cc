/*
 * Hands the newest list of VM owners to a waiting thread: Post and Stop change state under the
 * mutex, then write the eventfd, and Take drains it before collecting that state.
 */
#include "domain/held_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace compute::domain {

HeldInbox::HeldInbox() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void HeldInbox::Post(const std::vector<ComputeVM>& held) {
  {
    std::lock_guard lock(mu_);
    if (!incomplete_ && std::ranges::equal(held, last_, {}, &ComputeVM::OwnerID)) return;
    last_.clear();
    for (const ComputeVM& vm : held) last_.push_back(vm.OwnerID);
    pending_ = last_;
  }
  wake();
}

void HeldInbox::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
}

bool HeldInbox::Take(std::optional<std::vector<std::string>>& owners) {
  // Drained before the lock: a Post landing in between leaves the descriptor readable, where the
  // reverse order could erase its wake.
  uint64_t n = 0;
  (void)!::read(wake_.get(), &n, sizeof n);
  std::lock_guard lock(mu_);
  if (stop_) return false;
  owners.reset();
  owners.swap(pending_);
  return true;
}

void HeldInbox::SetIncomplete(bool incomplete) {
  std::lock_guard lock(mu_);
  incomplete_ = incomplete;
}

void HeldInbox::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace compute::domain
