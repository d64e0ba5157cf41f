// The planner of both sync passes: desired records against held records,
// compared by Status.ID, and the host as one look saw it. A plan is plain
// data; carrying it out goes through a runner, records what became of each
// step in a store, and logs it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "domain/kept_ids.h"
#include "domain/records.h"
#include "host/view.h"
#include "reconcile/interfaces.h"

namespace compute::reconcile {

// The steps that change the host.
enum class Step { kVMStart, kVMStop, kDiskAttach, kDiskDetach };

// Told after each step whether it went through; may be empty.
using StepDone = std::function<void(Step step, bool ok)>;

// A held VM, still desired, whose QEMU the look found gone: it is forgotten
// unless its start in this pass goes through.
struct DeadVM {
  domain::ComputeVM VM = {};
  std::string Seen = {};  // how the look saw it
  bool operator==(const DeadVM&) const = default;
};

enum class StartKind {
  kStart,    // not held, and no QEMU of its owner runs
  kAdopt,    // not held, and a QEMU of its owner runs: taken over as it is
  kRestart,  // held, and its QEMU is gone: started again on its own disk
};

struct VMStart {
  StartKind Kind = StartKind::kStart;
  domain::ComputeVM VM = {};  // as desired
  host::Life Seen = {};       // what the look saw before the start
  bool operator==(const VMStart&) const = default;
};

// A desired VM whose owner an earlier record of the list has already: it is
// refused (neither started nor kept), the earlier one stands.
struct DuplicateOwner {
  std::string OwnerID = {};
  std::string KeptID = {};
  std::string RefusedID = {};
  auto operator<=>(const DuplicateOwner&) const = default;
};

// One VM pass: the starts (desired order), then the stops (held order).
struct VMPlan {
  // The held VMs could not be looked at: the store is trusted.
  std::optional<Error> LookFailed = {};
  std::vector<DeadVM> Dead = {};  // held order
  std::vector<VMStart> Starts = {};
  std::vector<domain::ComputeVM> Stops = {};
  std::vector<host::Stray> Strays = {};
  // Refused for an owner listed twice, only those not refused by the last
  // pass already (the loop's sets remember them).
  std::vector<DuplicateOwner> Duplicates = {};
  // Desired, not held, and not started in this pass because their owner's VM
  // is being stopped (in this pass or beside the passes).
  std::vector<domain::ComputeVM> AfterStop = {};
};

// The owners whose VMs are being stopped beside the passes: each stays held
// until its stop has ended, and is neither started, adopted nor stopped
// again meanwhile.
using Going = std::unordered_set<std::string>;

// Plans the VM passes of one loop. What it matches by (the desired and held
// IDs, the desired owners) it keeps from one pass to the next, so that an
// unchanged list builds nothing; an owner listed twice is told in the first
// plan that refuses it and not again while the list stays so.
class VMPlanner {
 public:
  // restartDead: start again every held VM whose QEMU the view found gone;
  // without it the held VMs are trusted.
  explicit VMPlanner(bool restartDead = true) : restartDead_(restartDead) {}

  // Starts every desired VM that held lacks (and, with restartDead, every
  // held one whose QEMU is gone); stops every held VM no longer desired. A
  // desired VM whose owner a stop of this plan or going holds waits for the
  // next pass after that stop.
  VMPlan Plan(const std::vector<domain::ComputeVM>& desired,
              const std::vector<domain::ComputeVM>& held, const host::VMView& view,
              const Going& going = {});

 private:
  VMPlan plan(const std::vector<domain::ComputeVM>& desired,
              const std::vector<domain::ComputeVM>& held, const host::VMView& view,
              const Going& going);

  bool restartDead_;
  domain::KeptIDs wanted_;               // the desired Status.IDs
  domain::KeptIDs held_;                 // the held Status.IDs, when no held VM is dead
  domain::KeptIDs owners_;               // the desired owners
  std::set<DuplicateOwner> duplicates_;  // refused by the last plan
};

// Begins the stop of a VM beside the passes; returns at once.
using BeginStop = std::function<void(const domain::ComputeVM& vm)>;

// How CarryOut runs the steps of a VM plan.
struct VMSteps {
  StepDone done = {};
  // Up to atOnce starts (then stops) of different VMs run side by side.
  size_t atOnce = 1;
  // With beside, the stops are only begun: their VMs stay stored until
  // StopsEnded. Without it CarryOut runs them and waits.
  BeginStop beside = {};
};

// Carries plan out: each start stored as the runner returned it, each stopped
// VM's record removed whatever became of the VM, each dead VM not started
// again forgotten. Starts (then stops) of different VMs run side by side on
// threads of their own, up to steps.atOnce; whatever their number, the store,
// done and the lines of the pass itself ("vm created", "vm start failed", "vm
// deleted") take the outcomes in plan order, so the state file and the report
// are those of a pass that ran them one after the other. A runner that runs
// side by side must be safe across threads. Failures are logged, never
// returned.
//
// held is what the pass loaded from store (heldRead: the load went through);
// afterwards it is the store's content, which is read again only when a step
// wrote to it or the first read failed.
void CarryOut(const VMPlan& plan, VMStore& store, VMRunner& runner,
              std::vector<domain::ComputeVM>& held, bool heldRead, const VMSteps& steps = {});

// A stop begun beside the passes that has ended: stopped, when the VM
// stopped and its directory is gone.
struct StopEnded {
  domain::ComputeVM VM = {};
  bool Stopped = false;
};

// The records of VMs whose stops beside the passes have ended leave the
// store, as a stop's record does in CarryOut ("vm deleted", done told).
void StopsEnded(const std::vector<StopEnded>& ended, VMStore& store, const StepDone& done = {});

enum class PlugKind {
  kPlug,    // not held
  kReplug,  // held, and the view found its disk not plugged into its VM's QEMU
};

struct DiskPlug {
  PlugKind Kind = PlugKind::kPlug;
  domain::ComputeAttachment Attachment = {};  // as desired
  bool operator==(const DiskPlug&) const = default;
};

// A desired disk whose VM's QEMU is gone while the VM loop still holds the
// VM: it is plugged once that loop has started the VM again, not before.
// Like any disk its VM lacks, it is not held meanwhile.
struct DiskWait {
  domain::ComputeAttachment Attachment = {};  // as desired
  bool First = false;                         // the view found the VM gone for the first time
  bool Held = false;                          // its record is stored: it goes
  bool operator==(const DiskWait&) const = default;
};

// One attachment pass: the plugs (desired order), then the unplugs (held
// order).
struct AttachmentPlan {
  // Held, still desired, and not plugged: forgotten unless plugged again.
  std::vector<domain::ComputeAttachment> Unplugged = {};
  std::vector<DiskPlug> Plugs = {};
  std::vector<domain::ComputeAttachment> Unplugs = {};
  // Desired, and not plugged by this pass (desired order).
  std::vector<DiskWait> Waits = {};
};

// Whether the VM loop holds a VM: it starts such a VM again when its QEMU is
// gone.
using VMHeld = std::function<bool(const std::string& vmID)>;

// The plan of an attachment pass. A desired disk whose VM the view found
// without a QEMU waits when vmHeld says the VM loop holds that VM; without
// vmHeld, or for a VM the loop does not hold, it is plugged as any other, and
// fails if the VM still does not run.
AttachmentPlan PlanAttachments(const std::vector<domain::ComputeAttachment>& desired,
                               const std::vector<domain::ComputeAttachment>& held,
                               const host::DiskView& view, const VMHeld& vmHeld = {});

// Where the attach stamps take the wall-clock time from.
using WallTime = std::function<std::chrono::system_clock::time_point()>;

// Told of each disk a step plugged in or took out.
struct DiskNotes {
  std::function<void(const domain::ComputeAttachment&)> plugged = {};
  std::function<void(const domain::ComputeAttachment&)> unplugged = {};
};

// How CarryOut runs the steps of an attachment plan.
struct DiskSteps {
  WallTime now = [] { return std::chrono::system_clock::now(); };
  StepDone done = {};
  DiskNotes notes = {};
};

// Carries plan out as the VM plan's CarryOut, one step after the other: each
// plugged disk stored with phase DONE and Status.UpdatedAt stamped from now;
// a failed unplug keeps the record. held as there.
void CarryOut(const AttachmentPlan& plan, AttachmentStore& store, AttachmentRunner& runner,
              std::vector<domain::ComputeAttachment>& held, bool heldRead,
              const DiskSteps& steps = {});

// when in the host's local time as 2025-01-31T14:05:09.042000: microseconds
// cut off (not rounded), no zone.
std::string FormatUpdatedAt(std::chrono::system_clock::time_point when);

}  // namespace compute::reconcile
