#include "agent/passes.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/log.h"

namespace compute::agent {
namespace {

// Gives the records the phase the agent reports.
template <typename Record>
void markDone(std::vector<Record>& records) {
  for (Record& r : records) r.Status.Phase = domain::kPhaseDone;
}

// Even the record of a failure may not fit in memory; it is then dropped.
void logPassFailure(std::string_view msg, std::string_view err) noexcept {
  try {
    base::LogError(msg, {{"err", err}});
  } catch (...) {
  }
}

// An exception escaping a pass (running out of memory above all) ends that
// pass alone: the loop goes on and the next pass starts afresh.
template <typename Pass>
PassReport guarded(std::string_view failMsg, Pass pass) {
  try {
    return pass();
  } catch (const std::bad_alloc&) {
    logPassFailure(failMsg, "out of memory");
  } catch (const std::exception& ex) {
    logPassFailure(failMsg, ex.what());
  }
  return {.Outcome = PassOutcome::kFailed};
}

// The pass's runner as the notes and the restarts see it: each start that
// went through told, with how long the runner took and whether the plan made
// it a restart.
class NotingRunner final : public reconcile::VMRunner {
 public:
  NotingRunner(reconcile::VMRunner& runner, const VMNotes& notes, RestartBackoff* restarts,
               base::Clock& clock, const reconcile::VMPlan& plan)
      : runner_(runner), notes_(notes), restarts_(restarts), clock_(clock) {
    for (const reconcile::VMStart& s : plan.Starts) {
      if (s.Kind == reconcile::StartKind::kRestart) restarted_.insert(s.VM.OwnerID);
    }
  }
  Result<domain::ComputeVM> Start(const domain::ComputeVM& vm, const host::Life& seen) override {
    const base::TimePoint start = clock_.Now();
    Result<domain::ComputeVM> started = runner_.Start(vm, seen);
    if (started && notes_.started) {
      notes_.started(vm.OwnerID, clock_.Now() - start, restarted_.contains(vm.OwnerID));
    }
    if (started && restarts_ != nullptr) restarts_->Started(vm.OwnerID);
    return started;
  }
  bool Stop(const std::string& ownerID) override { return runner_.Stop(ownerID); }

 private:
  reconcile::VMRunner& runner_;
  const VMNotes& notes_;
  RestartBackoff* restarts_;
  base::Clock& clock_;
  // Only read while the starts run side by side.
  std::unordered_set<std::string_view> restarted_;
};

// Every list of the pass lives in s: decoded, loaded and reported in place.
PassReport vmPass(const VMPassParts& p, VMPassState& s) {
  const auto start = std::chrono::steady_clock::now();
  if (Result<> got = p.cpl.GetVMs(s.desired); !got) {
    base::LogError("vm sync: get failed", {{"err", got.error()}});
    return {.Outcome = PassOutcome::kGetFailed};
  }
  const std::vector<domain::ComputeVM>& desired = s.desired;
  base::LogInfo("vm sync: got from cpl", {{"n", desired.size()}});
  // The VMs whose stops have ended since the last pass leave the store now.
  if (p.stops) reconcile::StopsEnded(p.stops->TakeEnded(), p.store, p.stepDone);
  const bool heldRead = p.store.LoadInto(s.held);
  const host::VMView view = p.observer.LookAtVMs(desired, s.held, p.restartDead);
  const reconcile::Going going = p.stops ? p.stops->Going() : reconcile::Going();
  reconcile::VMPlan plan =
      reconcile::PlanVMs(desired, s.held, view, p.restartDead, s.planSets, going);
  if (p.restarts) p.restarts->Apply(plan);
  reconcile::BeginStop beside;
  if (p.stops) beside = [&p](const domain::ComputeVM& vm) { p.stops->Begin(vm); };
  // The runner itself when nobody wants to hear of the starts.
  std::optional<NotingRunner> noting;
  if (p.vmNotes.started || p.restarts)
    noting.emplace(p.runner, p.vmNotes, p.restarts, p.clock, plan);
  reconcile::VMRunner& runner = noting ? *noting : p.runner;
  reconcile::CarryOut(plan, p.store, runner, p.stepDone, s.held, heldRead, p.startsAtOnce, beside);
  if (p.restarts) p.restarts->PassEnded(desired);
  if (p.vmNotes.ended) p.vmNotes.ended(s.held, view);
  if (p.vmsHeld) p.vmsHeld(s.held);
  std::vector<domain::ComputeVM>& toSend = s.held;
  markDone(toSend);
  const PassReport ended{.Outcome = PassOutcome::kOk, .Held = toSend.size()};
  if (Result<> put = p.cpl.PutVMs(toSend); !put) {
    base::LogError("vm sync: put failed", {{"err", put.error()}});
    return {.Outcome = PassOutcome::kPutFailed, .Held = ended.Held};
  }
  base::LogInfo("vm sync tick ok",
                {{"sent", toSend.size()}, {"duration", std::chrono::steady_clock::now() - start}});
  return ended;
}

PassReport attachmentPass(const AttachmentPassParts& p) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<domain::ComputeAttachment>> desired = p.cpl.GetAttachments();
  if (!desired) {
    base::LogError("attachment sync: get failed", {{"err", desired.error()}});
    return {.Outcome = PassOutcome::kGetFailed};
  }
  base::LogInfo("attachment sync: got from cpl", {{"n", desired->size()}});
  const std::vector<domain::ComputeAttachment> held = p.store.LoadAll();
  const host::DiskView view =
      p.restartDead ? p.observer.LookAtDisks(*desired, held) : host::DiskView{};
  const reconcile::AttachmentPlan plan = reconcile::PlanAttachments(*desired, held, view, p.vmHeld);
  host::Observer& observer = p.observer;
  std::vector<domain::ComputeAttachment> toSend = reconcile::CarryOut(
      plan, p.store, p.runner, [] { return std::chrono::system_clock::now(); }, p.stepDone,
      {.plugged =
           [&](const domain::ComputeAttachment& a) {
             observer.NotePlugged(a.Spec.VMID, a.Spec.DiskID);
           },
       .unplugged =
           [&](const domain::ComputeAttachment& a) {
             observer.NoteUnplugged(a.Spec.VMID, a.Spec.DiskID);
           }});
  markDone(toSend);
  const PassReport ended{.Outcome = PassOutcome::kOk, .Held = toSend.size()};
  if (Result<> put = p.cpl.PutAttachments(toSend); !put) {
    base::LogError("attachment sync: put failed", {{"err", put.error()}});
    return {.Outcome = PassOutcome::kPutFailed, .Held = ended.Held};
  }
  base::LogInfo("attachment sync tick ok",
                {{"sent", toSend.size()}, {"duration", std::chrono::steady_clock::now() - start}});
  return ended;
}

}  // namespace

void HeldOwners::Set(const std::vector<domain::ComputeVM>& held,
                     const std::vector<std::string>& waiting) {
  std::lock_guard lock(mu_);
  if (waiting.size() != waiting_.size() ||
      !std::all_of(waiting.begin(), waiting.end(),
                   [&](const std::string& o) { return waiting_.contains(o); })) {
    waiting_ = std::unordered_set<std::string>(waiting.begin(), waiting.end());
  }
  // A steady host holds the same VMs pass after pass: nothing is built then.
  const bool same = set_ && held.size() == owners_.size() &&
                    std::all_of(held.begin(), held.end(), [&](const domain::ComputeVM& vm) {
                      return owners_.contains(vm.OwnerID);
                    });
  if (same) return;
  set_ = true;
  owners_.clear();
  for (const domain::ComputeVM& vm : held) owners_.insert(vm.OwnerID);
}

bool HeldOwners::Contains(const std::string& ownerID) const {
  std::lock_guard lock(mu_);
  return !set_ || owners_.contains(ownerID) || waiting_.contains(ownerID);
}

PassReport RunVMTick(const VMPassParts& parts, VMPassState& state) {
  return guarded("vm sync tick failed", [&] { return vmPass(parts, state); });
}

PassReport RunVMTick(const VMPassParts& parts) {
  VMPassState state;
  return RunVMTick(parts, state);
}

PassReport RunAttachmentTick(const AttachmentPassParts& parts) {
  return guarded("attachment sync tick failed", [&] { return attachmentPass(parts); });
}

}  // namespace compute::agent
