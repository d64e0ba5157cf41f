/*
 * Runs VM stops on threads of their own, so that Begin need not wait for them. Begin files an
 * entry per owner, finish records the result and queues the owner, and TakeEnded hands the ended
 * stops over in that order and drops their entries. Until it does, an owner counts as going even
 * if its stop has ended.
 */
#include "agent/stopper.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace compute::agent {

Stopper::Stopper(std::function<bool(const std::string& ownerID)> stop, std::function<void()> ended)
    : stop_(std::move(stop)), ended_(std::move(ended)) {}

Stopper::~Stopper() {
  // Wait returns once each result is set, but a thread may then still be inside ended_; the joins
  // below last until it has left this object.
  Wait();
  std::lock_guard lock(mu_);
  for (auto& [owner, s] : stops_) {
    if (s.thread.joinable()) s.thread.join();
  }
}

void Stopper::Begin(const domain::ComputeVM& vm) {
  const std::string owner = vm.OwnerID;
  {
    std::lock_guard lock(mu_);
    if (stops_.contains(owner)) return;
    Stop& s = stops_[owner];
    s.vm = vm;
    try {
      // Created under the lock: finish needs mu_ too, so even a stop that ends at once cannot be
      // taken before its thread is stored in the entry.
      s.thread = std::thread([this, owner] { finish(owner, stop_(owner)); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: stopped on the pass's own, below.
    }
  }
  // Runs after the lock is released, since finish locks mu_ itself. The entry then has no thread,
  // hence the joinable checks elsewhere.
  finish(owner, stop_(owner));
}

void Stopper::finish(const std::string& ownerID, bool stopped) {
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the queueing, so TakeEnded can rely on a result for each queued
    // owner.
    stops_.at(ownerID).stopped = stopped;
    endOrder_.push_back(ownerID);
  }
  changed_.notify_all();
  if (ended_) ended_();
}

reconcile::Going Stopper::Going() const {
  std::lock_guard lock(mu_);
  reconcile::Going going;
  for (const auto& [owner, s] : stops_) going.insert(owner);
  return going;
}

bool Stopper::IsGoing(const std::string& ownerID) const {
  std::lock_guard lock(mu_);
  return stops_.contains(ownerID);
}

std::vector<reconcile::StopEnded> Stopper::TakeEnded() {
  std::vector<reconcile::StopEnded> ended;
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (const std::string& owner : endOrder_) {
      auto it = stops_.find(owner);
      ended.push_back({.VM = std::move(it->second.vm), .Stopped = *it->second.stopped});
      if (it->second.thread.joinable()) done.push_back(std::move(it->second.thread));
      stops_.erase(it);
    }
    endOrder_.clear();
  }
  // Each has told its end: what is left of it is its return.
  for (std::thread& t : done) t.join();
  return ended;
}

void Stopper::Wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    return std::all_of(stops_.begin(), stops_.end(),
                       [](const auto& entry) { return entry.second.stopped.has_value(); });
  });
}

}  // namespace compute::agent
