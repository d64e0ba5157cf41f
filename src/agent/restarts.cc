/*
 * Delays the restart of VMs whose QEMU died soon after it was started. Started stamps an owner's
 * start, Apply measures each death in a plan against that stamp and strikes the starts that must
 * wait, and Waiting and NextEnd read the waits still ahead. They share one map of owners under one
 * mutex.
 */
#include "agent/restarts.h"

#include <algorithm>
#include <unordered_set>

#include "base/log.h"

namespace compute::agent {

void RestartBackoff::Started(const std::string& ownerID) {
  std::lock_guard lock(mu_);
  owners_[ownerID].startedAt = clock_.Now();
}

void RestartBackoff::Apply(reconcile::VMPlan& plan) {
  if (max_ <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.Now();
  for (const reconcile::DeadVM& d : plan.Dead) {
    Owner& o = owners_[d.VM.OwnerID];
    // A QEMU this run did not start (an agent started anew) had a life of
    // its own: not a step.
    const bool shortLife = o.startedAt && now - *o.startedAt < kShortLife;
    if (!shortLife) {
      o.shortLives = 0;
      o.until.reset();
      continue;
    }
    ++o.shortLives;
    std::chrono::nanoseconds wait = kFirstWait;
    // Doubling stops once the cap is reached, so a long run of short lives cannot overflow the
    // wait. With a cap of 5 s, the third short life in a row waits 4 s; the fourth gets to 8 s,
    // which the min cuts to 5 s.
    for (int i = 1; i < o.shortLives && wait < max_; ++i) wait *= 2;
    wait = std::min(wait, max_);
    o.until = now + wait;
    base::LogWarn("vm keeps dying; its start waits", {{"ownerId", d.VM.OwnerID},
                                                      {"lived", now - *o.startedAt},
                                                      {"shortLives", o.shortLives},
                                                      {"wait", wait}});
  }
  // Goes over all starts, not just those of this plan's dead: an owner still waiting from an
  // earlier pass can come back as an ordinary start. A wait that ends exactly now no longer holds.
  std::erase_if(plan.Starts, [&](const reconcile::VMStart& s) {
    auto it = owners_.find(s.VM.OwnerID);
    return it != owners_.end() && it->second.until && *it->second.until > now;
  });
}

void RestartBackoff::PassEnded(const std::vector<domain::ComputeVM>& desired) {
  std::lock_guard lock(mu_);
  // Owners long gone are forgotten now and then, not on every pass.
  if (owners_.size() <= 2 * desired.size() + 64) return;
  // With 10 VMs desired, this is reached only above 84 entries.
  std::unordered_set<std::string_view> wanted;
  for (const domain::ComputeVM& vm : desired) wanted.insert(vm.OwnerID);
  const base::TimePoint now = clock_.Now();
  std::erase_if(owners_, [&](const auto& entry) {
    const Owner& o = entry.second;
    // A running wait outlives the owner's absence from the list, so dropping and relisting a VM
    // does not cut it short.
    return !wanted.contains(entry.first) && !(o.until && *o.until > now);
  });
}

std::vector<std::pair<std::string, base::TimePoint>> RestartBackoff::Waiting() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, base::TimePoint>> out;
  const base::TimePoint now = clock_.Now();
  for (const auto& [owner, o] : owners_) {
    if (o.until && *o.until > now) out.emplace_back(owner, *o.until);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<base::TimePoint> RestartBackoff::NextEnd() const {
  std::lock_guard lock(mu_);
  std::optional<base::TimePoint> next;
  const base::TimePoint now = clock_.Now();
  for (const auto& [owner, o] : owners_) {
    if (o.until && *o.until > now && (!next || *o.until < *next)) next = o.until;
  }
  return next;
}

}  // namespace compute::agent
