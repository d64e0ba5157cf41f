// One sync pass of each loop: fetch the desired list, look at the host, plan,
// carry the plan out, report back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/restarts.h"
#include "agent/stopper.h"
#include "base/clock.h"
#include "cplclient/client.h"
#include "host/observer.h"
#include "reconcile/interfaces.h"
#include "reconcile/reconcile.h"

namespace compute::agent {

// How a pass ended, for what watches the loops.
enum class PassOutcome {
  kOk,         // got the list, reconciled, put the report
  kGetFailed,  // the desired list could not be had: nothing was done
  kPutFailed,  // reconciled, but the report did not go through
  kFailed,     // ended by an exception
};

struct PassReport {
  PassOutcome Outcome = PassOutcome::kOk;
  // How many records the host holds after the pass, when it got that far.
  std::optional<size_t> Held = {};
  // How long the pass took, however it ended.
  std::chrono::nanoseconds Took = {};
};

// Told what became of each VM in a VM pass, for what watches the VMs one by
// one. Either may be empty.
struct VMNotes {
  // The runner's Start of the owner's VM went through after took; restart:
  // the VM was held and its QEMU gone. Called on the thread that ran the
  // start, so several may come at once.
  std::function<void(const std::string& ownerID, std::chrono::nanoseconds took, bool restart)>
      started = {};
  // A pass that reconciled ended with held, the VM state file's content, and
  // view, its look at the host; any VM not in held is no longer held. Must
  // return at once.
  std::function<void(const std::vector<domain::ComputeVM>& held, const host::VMView& view)> ended =
      {};
};

// What the VM loop's passes work with.
struct VMPassParts {
  const cplclient::Lists& cpl;
  reconcile::VMStore& store;
  reconcile::VMRunner& runner;
  host::Observer& observer;
  // Start again the stored VMs whose QEMU no longer runs; without it the
  // state file is trusted.
  bool restartDead = true;
  reconcile::StepDone stepDone = {};
  // How many starts and stops of different VMs a pass runs at once.
  size_t startsAtOnce = 1;
  VMNotes notes = {};
  // What times the starts for notes.
  base::Clock& clock = base::RealClock();
  // Where the stops run beside the passes (null: each pass runs its own and
  // waits for them), and how the starts of VMs that keep dying wait (null: at
  // once).
  Stopper* stops = nullptr;
  RestartBackoff* restarts = nullptr;
};

// What the attachment loop's passes work with.
struct AttachmentPassParts {
  const cplclient::Lists& cpl;
  reconcile::AttachmentStore& store;
  reconcile::AttachmentRunner& runner;
  host::Observer& observer;
  // Plug in again the stored disks that their VM's QEMU lacks; without it the
  // state file is trusted.
  bool restartDead = true;
  reconcile::StepDone stepDone = {};
  // Whether the VM loop holds a VM, so that a disk of a VM whose QEMU is gone
  // waits for that loop to start it again. Empty: such a disk is plugged at
  // once, and fails.
  reconcile::VMHeld vmHeld = {};
};

// The owners of the VMs the VM loop holds, as its last pass left them:
// written by that loop, read by the attachment loop. Until that loop's first
// pass has carried out its plan every owner counts as held, as that pass is
// what starts the VMs of the state file again (after a reboot, say).
class HeldOwners {
 public:
  // waiting: the owners whose start waits (a VM that keeps dying), which
  // count as held: their disks wait for them too.
  void Set(const std::vector<domain::ComputeVM>& held,
           const std::vector<std::string>& waiting = {});
  bool Contains(const std::string& ownerID) const;

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::unordered_set<std::string> owners_;
  std::unordered_set<std::string> waiting_;
};

// The passes of the VM loop: fetch the desired list, look at the host, plan,
// carry the plan out, report back. A pass reuses what the last one left (the
// lists, their texts' storage, the planner's sets), so a steady pass
// allocates little. One loop's alone: not shared between threads.
//
// Failures are logged; a failed GET reconciles nothing, a failed PUT keeps
// what the pass did on the host. Nothing escapes a pass: an exception (an
// allocation failure above all) ends it with ERROR "vm sync tick failed", and
// the loop goes on.
class VMPass {
 public:
  explicit VMPass(const VMPassParts& parts) : p_(parts), planner_(parts.restartDead) {}
  PassReport Run();

 private:
  PassReport run(base::TimePoint start);

  VMPassParts p_;
  std::vector<domain::ComputeVM> desired_;
  std::vector<domain::ComputeVM> held_;  // the store's content, then the report
  reconcile::VMPlanner planner_;
};

// The passes of the attachment loop, in the same shape ("attachment sync
// tick failed").
class AttachmentPass {
 public:
  explicit AttachmentPass(const AttachmentPassParts& parts) : p_(parts) {}
  PassReport Run();

 private:
  PassReport run(base::TimePoint start);

  AttachmentPassParts p_;
  std::vector<domain::ComputeAttachment> desired_;
  std::vector<domain::ComputeAttachment> held_;
};

}  // namespace compute::agent
