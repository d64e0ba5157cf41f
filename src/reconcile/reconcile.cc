#include "reconcile/reconcile.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "reconcile/side_by_side.h"

namespace compute::reconcile {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;

void tell(const StepDone& done, Step step, bool ok) {
  if (done) done(step, ok);
}

// Whether ids, the Status.IDs of list, hold id, the ID of the record at place
// i of the other list. A steady pass gets both lists in the same order, so the
// record at the same place answers first, without hashing.
bool holdsID(const domain::KeptIDs& ids, const std::vector<ComputeVM>& list, size_t i,
             const std::string& id) {
  return (i < list.size() && list[i].Status.ID == id) || ids.Contains(id);
}

}  // namespace

VMPlan VMPlanner::plan(const std::vector<ComputeVM>& desired, const std::vector<ComputeVM>& held,
                       const host::VMView& view, const Going& going) {
  VMPlan plan;
  domain::KeptIDs& wanted = wanted_;
  wanted.Begin();
  for (const ComputeVM& vm : desired) wanted.Add(vm.Status.ID);
  wanted.Finish();
  std::unordered_set<std::string_view> deadOwners;
  if (restartDead_ && view.TableUnread) {
    const bool anyWanted = std::any_of(held.begin(), held.end(), [&](const ComputeVM& vm) {
      return wanted.Contains(vm.Status.ID);
    });
    if (anyWanted) plan.LookFailed = *view.TableUnread;
  } else if (restartDead_) {
    for (size_t i = 0; i < held.size(); ++i) {
      const ComputeVM& vm = held[i];
      if (!holdsID(wanted, desired, i, vm.Status.ID)) continue;
      // A QEMU that a stop ends has not died.
      if (!going.empty() && going.contains(vm.OwnerID)) continue;
      auto life = view.Held.find(vm.OwnerID);
      if (life == view.Held.end() || life->second.Running) continue;
      plan.Dead.push_back({.VM = vm, .Seen = life->second.Seen});
      deadOwners.insert(vm.OwnerID);
    }
  }
  // What stays held once the dead are forgotten: with none dead, every held
  // VM, whose set the loop keeps.
  std::unordered_set<std::string_view> kept;
  std::unordered_set<std::string_view> forgotten;
  if (deadOwners.empty()) {
    held_.Begin();
    for (const ComputeVM& vm : held) held_.Add(vm.Status.ID);
    held_.Finish();
  } else {
    for (const ComputeVM& vm : held) {
      (deadOwners.contains(vm.OwnerID) ? forgotten : kept).insert(vm.Status.ID);
    }
  }
  // The stops first: a start of the same owner waits for its stop to end.
  std::unordered_set<std::string_view> stopping;
  for (size_t i = 0; i < held.size(); ++i) {
    const ComputeVM& vm = held[i];
    if (deadOwners.contains(vm.OwnerID) || holdsID(wanted, desired, i, vm.Status.ID)) continue;
    if (!going.empty() && going.contains(vm.OwnerID)) continue;  // its stop runs already
    plan.Stops.push_back(vm);
    stopping.insert(vm.OwnerID);
  }
  for (size_t i = 0; i < desired.size(); ++i) {
    const ComputeVM& vm = desired[i];
    if (deadOwners.empty() ? holdsID(held_, held, i, vm.Status.ID) : kept.contains(vm.Status.ID)) {
      continue;
    }
    if (stopping.contains(vm.OwnerID) || (!going.empty() && going.contains(vm.OwnerID))) {
      plan.AfterStop.push_back(vm);
      continue;
    }
    VMStart start{.VM = vm};
    if (auto seen = view.ToStart.find(vm.OwnerID); seen != view.ToStart.end()) {
      start.Seen = seen->second;
    }
    start.Kind = forgotten.contains(vm.Status.ID) ? StartKind::kRestart
                 : start.Seen.Running             ? StartKind::kAdopt
                                                  : StartKind::kStart;
    // Its QEMU has no listener, yet its unit is active: the manager has not
    // settled the unit of the QEMU that ended. Nothing there to adopt.
    if (start.Kind == StartKind::kRestart && start.Seen.Running &&
        start.Seen.By == host::Evidence::kUnit) {
      start.Seen.Running = false;
      start.Seen.UnitLingers = true;
    }
    plan.Starts.push_back(std::move(start));
  }
  plan.Strays = view.NewStrays;
  return plan;
}

VMPlan VMPlanner::Plan(const std::vector<ComputeVM>& desired, const std::vector<ComputeVM>& held,
                       const host::VMView& view, const Going& going) {
  owners_.Begin();
  for (const ComputeVM& vm : desired) owners_.Add(vm.OwnerID);
  owners_.Finish();
  if (owners_.Distinct() == desired.size()) {
    duplicates_.clear();
    return plan(desired, held, view, going);
  }
  // An owner listed twice: the first record stands, the later ones are as
  // if not listed (two starts of one owner would fight over its disk).
  std::vector<ComputeVM> first;
  std::set<DuplicateOwner> refused;
  std::unordered_map<std::string_view, std::string_view> idOf;
  for (const ComputeVM& vm : desired) {
    auto [at, fresh] = idOf.try_emplace(vm.OwnerID, vm.Status.ID);
    if (fresh) {
      first.push_back(vm);
    } else {
      refused.insert(
          {.OwnerID = vm.OwnerID, .KeptID = std::string(at->second), .RefusedID = vm.Status.ID});
    }
  }
  VMPlan planned = plan(first, held, view, going);
  for (const DuplicateOwner& d : refused) {
    if (!duplicates_.contains(d)) planned.Duplicates.push_back(d);
  }
  duplicates_ = std::move(refused);
  return planned;
}

void CarryOut(const VMPlan& plan, VMStore& store, VMRunner& runner, std::vector<ComputeVM>& held,
              bool heldRead, const VMSteps& steps) {
  const StepDone& done = steps.done;
  // The outcomes are taken on this thread alone, in plan order.
  bool wrote = false;
  if (plan.LookFailed) base::LogWarn("vm liveness check failed", {{"err", *plan.LookFailed}});
  for (const DuplicateOwner& d : plan.Duplicates) {
    base::LogWarn("vm owner listed twice; the later record is refused",
                  {{"ownerId", d.OwnerID}, {"kept", d.KeptID}, {"refused", d.RefusedID}});
  }
  for (const DeadVM& d : plan.Dead) {
    base::LogWarn("vm not running; starting it again",
                  {{"ownerId", d.VM.OwnerID}, {"seen", d.Seen}});
  }
  base::LogInfo("vm reconcile plan",
                {{"create", plan.Starts.size()}, {"delete", plan.Stops.size()}});

  std::unordered_set<std::string_view> started;
  SideBySide<Result<ComputeVM>>(
      plan.Starts.size(), steps.atOnce,
      [&](size_t i) -> std::string_view { return plan.Starts[i].VM.OwnerID; },
      [&](size_t i) { return runner.Start(plan.Starts[i].VM, plan.Starts[i].Seen); },
      [&](size_t i, Result<ComputeVM>& vm) {
        const VMStart& s = plan.Starts[i];
        tell(done, Step::kVMStart, vm.has_value());
        if (!vm) {
          base::LogError("vm start failed", {{"ownerId", s.VM.OwnerID}, {"err", vm.error()}});
          return;
        }
        store.Add(*vm);
        wrote = true;
        started.insert(s.VM.OwnerID);
        base::LogInfo("vm created", {{"ownerId", s.VM.OwnerID}});
      });
  // A dead VM that did not start again does not run: its record goes.
  for (const DeadVM& d : plan.Dead) {
    if (started.contains(d.VM.OwnerID)) continue;
    store.Delete(d.VM);
    wrote = true;
  }
  for (const ComputeVM& vm : plan.AfterStop) {
    base::LogInfo("vm start waits for its owner's stop",
                  {{"ownerId", vm.OwnerID}, {"id", vm.Status.ID}});
  }
  if (steps.beside) {
    // Each stays stored, and reported, until its stop has ended.
    for (const ComputeVM& vm : plan.Stops) {
      base::LogInfo("vm stopping", {{"ownerId", vm.OwnerID}});
      steps.beside(vm);
    }
  } else {
    SideBySide<bool>(
        plan.Stops.size(), steps.atOnce,
        [&](size_t i) -> std::string_view { return plan.Stops[i].OwnerID; },
        [&](size_t i) { return runner.Stop(plan.Stops[i].OwnerID); },
        [&](size_t i, bool& stopped) {
          // The record goes whatever became of the VM.
          tell(done, Step::kVMStop, stopped);
          store.Delete(plan.Stops[i]);
          wrote = true;
          base::LogInfo("vm deleted", {{"ownerId", plan.Stops[i].OwnerID}});
        });
  }
  for (const host::Stray& s : plan.Strays) {
    base::LogWarn("vm directory held by no known vm; left alone",
                  {{"ownerId", s.OwnerID}, {"qemuRunning", s.QemuRunning}});
  }
  // A failed first read is read (and logged) again, as ever.
  if (wrote || !heldRead) store.Load(held);
}

void StopsEnded(const std::vector<StopEnded>& ended, VMStore& store, const StepDone& done) {
  for (const StopEnded& e : ended) {
    tell(done, Step::kVMStop, e.Stopped);
    store.Delete(e.VM);
    base::LogInfo("vm deleted", {{"ownerId", e.VM.OwnerID}});
  }
}

AttachmentPlan PlanAttachments(const std::vector<ComputeAttachment>& desired,
                               const std::vector<ComputeAttachment>& held,
                               const host::DiskView& view, const VMHeld& vmHeld) {
  AttachmentPlan plan;
  const std::unordered_set<std::string_view> wanted = domain::StatusIDs(desired);
  // A QEMU that is gone has nothing plugged, and plugging into it can only
  // fail: while the VM loop holds the VM, it is coming back.
  auto comingBack = [&](const ComputeAttachment& a) -> const bool* {
    if (!vmHeld) return nullptr;
    auto down = view.VMsDown.find(a.Spec.VMID);
    if (down == view.VMsDown.end() || !vmHeld(a.Spec.VMID)) return nullptr;
    return &down->second;
  };
  std::unordered_set<std::string_view> kept;
  std::unordered_set<std::string_view> unplugged;
  std::unordered_set<std::string_view> waiting;
  for (const ComputeAttachment& a : held) {
    auto plugged = view.Held.find(a.Status.ID);
    if (wanted.contains(a.Status.ID) && plugged != view.Held.end() &&
        plugged->second == host::Plugged::kNo) {
      if (comingBack(a)) {
        waiting.insert(a.Status.ID);
      } else {
        plan.Unplugged.push_back(a);
        unplugged.insert(a.Status.ID);
      }
    } else {
      kept.insert(a.Status.ID);
    }
  }
  for (const ComputeAttachment& a : desired) {
    if (kept.contains(a.Status.ID)) continue;
    if (const bool* first = comingBack(a)) {
      plan.Waits.push_back(
          {.Attachment = a, .First = *first, .Held = waiting.contains(a.Status.ID)});
      continue;
    }
    plan.Plugs.push_back(
        {.Kind = unplugged.contains(a.Status.ID) ? PlugKind::kReplug : PlugKind::kPlug,
         .Attachment = a});
  }
  for (const ComputeAttachment& a : held) {
    if (!unplugged.contains(a.Status.ID) && !wanted.contains(a.Status.ID)) {
      plan.Unplugs.push_back(a);
    }
  }
  return plan;
}

void CarryOut(const AttachmentPlan& plan, AttachmentStore& store, AttachmentRunner& runner,
              std::vector<ComputeAttachment>& held, bool heldRead, const DiskSteps& steps) {
  const StepDone& done = steps.done;
  const DiskNotes& notes = steps.notes;
  bool wrote = false;
  for (const ComputeAttachment& a : plan.Unplugged) {
    base::LogWarn("attachment not plugged into its vm; plugging it again",
                  {{"id", a.Status.ID}, {"vm", a.Spec.VMID}, {"disk", a.Spec.DiskID}});
  }
  for (const DiskWait& w : plan.Waits) {
    if (!w.First) continue;
    const ComputeAttachment& a = w.Attachment;
    base::LogInfo("attachment waits for its vm to run again",
                  {{"id", a.Status.ID}, {"vm", a.Spec.VMID}, {"disk", a.Spec.DiskID}});
  }
  base::LogInfo("attachment reconcile plan",
                {{"create", plan.Plugs.size()}, {"delete", plan.Unplugs.size()}});

  std::unordered_set<std::string_view> plugged;
  for (const DiskPlug& p : plan.Plugs) {
    const ComputeAttachment& a = p.Attachment;
    Result<> attached = runner.Attach(a);
    tell(done, Step::kDiskAttach, attached.has_value());
    if (!attached) {
      base::LogError("attach failed", {{"id", a.Status.ID}, {"err", attached.error()}});
      continue;
    }
    if (notes.plugged) notes.plugged(a);
    ComputeAttachment stored = a;
    stored.Status.Phase = domain::kPhaseDone;
    stored.Status.UpdatedAt = FormatUpdatedAt(steps.now());
    store.Add(stored);
    wrote = true;
    plugged.insert(a.Status.ID);
    base::LogInfo("attachment created", {{"id", a.Status.ID}});
  }
  // A disk not plugged in again is not there: its record goes.
  for (const ComputeAttachment& a : plan.Unplugged) {
    if (plugged.contains(a.Status.ID)) continue;
    store.Delete(a);
    wrote = true;
  }
  for (const DiskWait& w : plan.Waits) {
    if (!w.Held) continue;
    store.Delete(w.Attachment);
    wrote = true;
  }
  for (const ComputeAttachment& a : plan.Unplugs) {
    Result<> detached = runner.Detach(a);
    tell(done, Step::kDiskDetach, detached.has_value());
    if (!detached) {
      // The record stays stored, so the next pass tries again.
      base::LogError("detach failed", {{"id", a.Status.ID}, {"err", detached.error()}});
      continue;
    }
    if (notes.unplugged) notes.unplugged(a);
    store.Delete(a);
    wrote = true;
    base::LogInfo("attachment deleted", {{"id", a.Status.ID}});
  }
  if (wrote || !heldRead) store.Load(held);
}

std::string FormatUpdatedAt(std::chrono::system_clock::time_point when) {
  // floor, not duration_cast: cutting off must also hold before the epoch.
  auto micros = std::chrono::floor<std::chrono::microseconds>(when.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  time_t t = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (micros - secs).count());
}

}  // namespace compute::reconcile
