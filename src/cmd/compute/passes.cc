/*
 * Runs one sync pass for VMs or for attachments and reports how it ended. Both kinds take the same
 * path: get the desired records from cpl, optionally forget dead ones, let the reconcile tick work
 * on the store and runner, then put the resulting records back. A failed get or put ends the pass
 * early with its own outcome, and an exception caught on the way becomes kFailed. Nothing is kept
 * here between passes; what lasts lives in the caller's store and runner.
 */
#include "cmd/compute/passes.h"

#include <chrono>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "reconcile/reconcile.h"

namespace compute::cmd {
namespace {

// The records with the phase the agent reports.
template <typename Record>
std::vector<Record> markDone(std::vector<Record> records) {
  // Overwrites whatever phase the tick left in the record.
  for (Record& r : records) r.Status.Phase = domain::kPhaseDone;
  return records;
}

// Even the record of a failure may not fit in memory; it is then dropped.
void logPassFailure(std::string_view msg, std::string_view err) noexcept {
  // Called from guarded's handlers, where a new exception would not be caught by the handlers
  // beside them.
  try {
    base::LogError(msg, {{"err", err}});
  } catch (...) {
  }
}

// An exception escaping a pass (running out of memory above all) ends that
// pass alone: the loop goes on and the next pass starts afresh.
template <typename Pass>
PassOutcome guarded(std::string_view failMsg, Pass pass) {
  try {
    // Must come before std::exception, its base class, which would otherwise match first.
    return pass();
  } catch (const std::bad_alloc&) {
    logPassFailure(failMsg, "out of memory");
  } catch (const std::exception& ex) {
    logPassFailure(failMsg, ex.what());
  }
  return PassOutcome::kFailed;
}

PassOutcome vmPass(const cplclient::Client& cpl, reconcile::VMStore& vmStore,
                   reconcile::VMRunner& runner, bool restartDead) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<domain::ComputeVM>> desired = cpl.GetVMs();
  // Only a failed get stops here, before store or runner is touched; an empty list goes on through
  // tick and put.
  if (!desired) {
    base::LogError("vm sync: get failed", {{"err", desired.error()}});
    return PassOutcome::kGetFailed;
  }
  base::LogInfo("vm sync: got from cpl", {{"n", desired->size()}});
  // Comes before the tick, which then works on the store and runner as this leaves them.
  if (restartDead) reconcile::ForgetDeadVMs(*desired, vmStore, runner);
  std::vector<domain::ComputeVM> toSend = markDone(reconcile::VMTick(*desired, vmStore, runner));
  // Done before the put, so that a failed put does not skip it.
  runner.NoteStrayDirs(*desired, toSend);
  // The tick has already run by now, and a failed put undoes none of it.
  if (Result<> put = cpl.PutVMs(toSend); !put) {
    base::LogError("vm sync: put failed", {{"err", put.error()}});
    return PassOutcome::kPutFailed;
  }
  base::LogInfo("vm sync tick ok",
                {{"sent", toSend.size()}, {"duration", std::chrono::steady_clock::now() - start}});
  return PassOutcome::kOk;
}

PassOutcome attachmentPass(const cplclient::Client& cpl, reconcile::AttachmentStore& attStore,
                           reconcile::AttachmentRunner& runner, bool restartDead) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<domain::ComputeAttachment>> desired = cpl.GetAttachments();
  if (!desired) {
    base::LogError("attachment sync: get failed", {{"err", desired.error()}});
    return PassOutcome::kGetFailed;
  }
  base::LogInfo("attachment sync: got from cpl", {{"n", desired->size()}});
  if (restartDead) reconcile::ForgetUnpluggedAttachments(*desired, attStore, runner);
  // The tick gets a function rather than a time, so it reads the wall clock when it calls it; the
  // duration logged below uses the steady clock, which clock changes do not disturb.
  std::vector<domain::ComputeAttachment> toSend = markDone(reconcile::AttachmentTick(
      *desired, attStore, runner, [] { return std::chrono::system_clock::now(); }));
  if (Result<> put = cpl.PutAttachments(toSend); !put) {
    base::LogError("attachment sync: put failed", {{"err", put.error()}});
    return PassOutcome::kPutFailed;
  }
  base::LogInfo("attachment sync tick ok",
                {{"sent", toSend.size()}, {"duration", std::chrono::steady_clock::now() - start}});
  return PassOutcome::kOk;
}

}  // namespace

PassOutcome RunVMTick(const cplclient::Client& cpl, reconcile::VMStore& vmStore,
                      reconcile::VMRunner& runner, bool restartDead) {
  // Capturing by reference works because guarded calls the lambda before it returns.
  return guarded("vm sync tick failed", [&] { return vmPass(cpl, vmStore, runner, restartDead); });
}

PassOutcome RunAttachmentTick(const cplclient::Client& cpl, reconcile::AttachmentStore& attStore,
                              reconcile::AttachmentRunner& runner, bool restartDead) {
  return guarded("attachment sync tick failed",
                 [&] { return attachmentPass(cpl, attStore, runner, restartDead); });
}

}  // namespace compute::cmd
