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

// What a loop's passes log.
struct PassLines {
  std::string_view getFailed;
  std::string_view got;
  std::string_view putFailed;
  std::string_view ok;
  std::string_view failed;  // an exception ended the pass
};
constexpr PassLines kVMLines{"vm sync: get failed", "vm sync: got from cpl", "vm sync: put failed",
                             "vm sync tick ok", "vm sync tick failed"};
constexpr PassLines kAttachmentLines{"attachment sync: get failed", "attachment sync: got from cpl",
                                     "attachment sync: put failed", "attachment sync tick ok",
                                     "attachment sync tick failed"};

// An exception escaping a pass (running out of memory above all) ends that
// pass alone: the loop goes on and the next pass starts afresh. The report
// says how long the pass took, however it ended.
template <typename Pass>
PassReport guarded(const PassLines& lines, Pass pass) {
  const base::TimePoint start = std::chrono::steady_clock::now();
  PassReport report{.Outcome = PassOutcome::kFailed};
  try {
    report = pass(start);
  } catch (const std::bad_alloc&) {
    logPassFailure(lines.failed, "out of memory");
  } catch (const std::exception& ex) {
    logPassFailure(lines.failed, ex.what());
  }
  report.Took = std::chrono::steady_clock::now() - start;
  return report;
}

// The end of a pass that reconciled: held, marked as reported, goes back to
// the control plane with put.
template <typename Record, typename Put>
PassReport report(const PassLines& lines, base::TimePoint start, std::vector<Record>& held,
                  Put put) {
  markDone(held);
  if (Result<> sent = put(); !sent) {
    base::LogError(lines.putFailed, {{"err", sent.error()}});
    return {.Outcome = PassOutcome::kPutFailed, .Held = held.size()};
  }
  base::LogInfo(lines.ok,
                {{"sent", held.size()}, {"duration", std::chrono::steady_clock::now() - start}});
  return {.Outcome = PassOutcome::kOk, .Held = held.size()};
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

PassReport VMPass::Run() {
  return guarded(kVMLines, [this](base::TimePoint start) { return run(start); });
}

PassReport AttachmentPass::Run() {
  return guarded(kAttachmentLines, [this](base::TimePoint start) { return run(start); });
}

PassReport VMPass::run(base::TimePoint start) {
  if (Result<> got = p_.cpl.GetVMs(desired_); !got) {
    base::LogError(kVMLines.getFailed, {{"err", got.error()}});
    return {.Outcome = PassOutcome::kGetFailed};
  }
  base::LogInfo(kVMLines.got, {{"n", desired_.size()}});
  // The VMs whose stops have ended since the last pass leave the store now.
  if (p_.stops) reconcile::StopsEnded(p_.stops->TakeEnded(), p_.store, p_.stepDone);
  const bool heldRead = p_.store.Load(held_);
  const host::VMView view = p_.observer.LookAtVMs(desired_, held_, p_.restartDead);
  const reconcile::Going going = p_.stops ? p_.stops->Going() : reconcile::Going();
  reconcile::VMPlan plan = planner_.Plan(desired_, held_, view, going);
  if (p_.restarts) p_.restarts->Apply(plan);
  reconcile::VMSteps steps{.done = p_.stepDone, .atOnce = p_.startsAtOnce};
  if (p_.stops) steps.beside = [this](const domain::ComputeVM& vm) { p_.stops->Begin(vm); };
  // The runner itself when nobody wants to hear of the starts.
  std::optional<NotingRunner> noting;
  if (p_.notes.started || p_.restarts) {
    noting.emplace(p_.runner, p_.notes, p_.restarts, p_.clock, plan);
  }
  reconcile::CarryOut(plan, p_.store, noting ? *noting : p_.runner, held_, heldRead, steps);
  if (p_.restarts) p_.restarts->PassEnded(desired_);
  if (p_.notes.ended) p_.notes.ended(held_, view);
  return report(kVMLines, start, held_, [this] { return p_.cpl.PutVMs(held_); });
}

PassReport AttachmentPass::run(base::TimePoint start) {
  if (Result<> got = p_.cpl.GetAttachments(desired_); !got) {
    base::LogError(kAttachmentLines.getFailed, {{"err", got.error()}});
    return {.Outcome = PassOutcome::kGetFailed};
  }
  base::LogInfo(kAttachmentLines.got, {{"n", desired_.size()}});
  const bool heldRead = p_.store.Load(held_);
  const host::DiskView view =
      p_.restartDead ? p_.observer.LookAtDisks(desired_, held_) : host::DiskView{};
  const reconcile::AttachmentPlan plan =
      reconcile::PlanAttachments(desired_, held_, view, p_.vmHeld);
  host::Observer& observer = p_.observer;
  reconcile::CarryOut(
      plan, p_.store, p_.runner, held_, heldRead,
      {.done = p_.stepDone,
       .notes = {
           .plugged = [&](const domain::ComputeAttachment& a) { observer.NotePlugged(a); },
           .unplugged = [&](const domain::ComputeAttachment& a) { observer.NoteUnplugged(a); }}});
  return report(kAttachmentLines, start, held_, [this] { return p_.cpl.PutAttachments(held_); });
}

}  // namespace compute::agent
