#include "reconcile/reconcile.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/log.h"

namespace compute::reconcile {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;

// The IDs are views into records, which must outlive the set.
template <typename Record>
std::unordered_set<std::string_view> statusIDs(const std::vector<Record>& records) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(records.size());
  for (const Record& r : records) ids.insert(r.Status.ID);
  return ids;
}

// Records of from whose Status.ID is not in ids, in order, duplicates kept.
template <typename Record>
std::vector<Record> missingFrom(const std::vector<Record>& from,
                                const std::unordered_set<std::string_view>& ids) {
  std::vector<Record> out;
  for (const Record& r : from) {
    if (!ids.contains(r.Status.ID)) out.push_back(r);
  }
  return out;
}

}  // namespace

std::vector<ComputeVM> VMTick(const std::vector<ComputeVM>& cplVMs, VMStore& store,
                              VMRunner& runner) {
  std::vector<ComputeVM> local = store.LoadAll();
  std::unordered_set<std::string_view> cplByStatus = statusIDs(cplVMs);
  std::unordered_set<std::string_view> computeByStatus = statusIDs(local);
  std::vector<ComputeVM> toCreate = missingFrom(cplVMs, computeByStatus);
  std::vector<ComputeVM> toDelete = missingFrom(local, cplByStatus);
  base::LogInfo("vm reconcile plan", {{"create", toCreate.size()}, {"delete", toDelete.size()}});

  for (const ComputeVM& vm : toCreate) {
    Result<ComputeVM> started = runner.Start(vm);
    if (!started) {
      base::LogError("vm start failed", {{"ownerId", vm.OwnerID}, {"err", started.error()}});
      continue;
    }
    store.Add(*started);
    base::LogInfo("vm created", {{"ownerId", vm.OwnerID}});
  }
  for (const ComputeVM& vm : toDelete) {
    // Stop reports nothing, so the record goes whatever became of the VM.
    runner.Stop(vm.OwnerID);
    store.Delete(vm);
    base::LogInfo("vm deleted", {{"ownerId", vm.OwnerID}});
  }
  return store.LoadAll();
}

std::vector<ComputeAttachment> AttachmentTick(const std::vector<ComputeAttachment>& cplAtts,
                                              AttachmentStore& store, AttachmentRunner& runner,
                                              const WallTime& now) {
  std::vector<ComputeAttachment> local = store.LoadAll();
  std::unordered_set<std::string_view> cplSet = statusIDs(cplAtts);
  std::unordered_set<std::string_view> localSet = statusIDs(local);
  std::vector<ComputeAttachment> toCreate = missingFrom(cplAtts, localSet);
  std::vector<ComputeAttachment> toDelete = missingFrom(local, cplSet);
  base::LogInfo("attachment reconcile plan",
                {{"create", toCreate.size()}, {"delete", toDelete.size()}});

  for (const ComputeAttachment& a : toCreate) {
    Result<> attached =
        runner.Attach(a.Spec.VMID, a.Spec.DiskID, a.Spec.DevicePath.value_or(std::string()));
    if (!attached) {
      base::LogError("attach failed", {{"id", a.Status.ID}, {"err", attached.error()}});
      continue;
    }
    ComputeAttachment done = a;
    done.Status.Phase = domain::kPhaseDone;
    done.Status.UpdatedAt = FormatUpdatedAt(now());
    store.Add(done);
    base::LogInfo("attachment created", {{"id", done.Status.ID}});
  }
  for (const ComputeAttachment& a : toDelete) {
    Result<> detached = runner.Detach(a.Spec.VMID, a.Spec.DiskID);
    if (!detached) {
      // The record stays stored, so the next pass tries again.
      base::LogError("detach failed", {{"id", a.Status.ID}, {"err", detached.error()}});
      continue;
    }
    store.Delete(a);
    base::LogInfo("attachment deleted", {{"id", a.Status.ID}});
  }
  return store.LoadAll();
}

void ForgetDeadVMs(const std::vector<ComputeVM>& cplVMs, VMStore& store, VMRunner& runner) {
  const std::unordered_set<std::string_view> wanted = statusIDs(cplVMs);
  std::vector<ComputeVM> kept;
  for (ComputeVM& vm : store.LoadAll()) {
    if (wanted.contains(vm.Status.ID)) kept.push_back(std::move(vm));
  }
  if (kept.empty()) return;
  Result<std::vector<DeadVM>> dead = runner.FindDead(kept);
  if (!dead) {
    base::LogWarn("vm liveness check failed", {{"err", dead.error()}});
    return;
  }
  for (const DeadVM& d : *dead) {
    auto vm = std::find_if(kept.begin(), kept.end(),
                           [&](const ComputeVM& k) { return k.OwnerID == d.OwnerID; });
    if (vm == kept.end()) continue;
    base::LogWarn("vm not running; starting it again", {{"ownerId", d.OwnerID}, {"seen", d.Seen}});
    store.Delete(*vm);
  }
}

void ForgetUnpluggedAttachments(const std::vector<ComputeAttachment>& cplAtts,
                                AttachmentStore& store, AttachmentRunner& runner) {
  const std::unordered_set<std::string_view> wanted = statusIDs(cplAtts);
  std::vector<ComputeAttachment> kept;
  for (ComputeAttachment& a : store.LoadAll()) {
    if (wanted.contains(a.Status.ID)) kept.push_back(std::move(a));
  }
  if (kept.empty()) return;
  std::vector<Plugged> plugged = runner.CheckPlugged(kept);
  for (size_t i = 0; i < kept.size() && i < plugged.size(); ++i) {
    if (plugged[i] != Plugged::kNo) continue;
    const ComputeAttachment& a = kept[i];
    base::LogWarn("attachment not plugged into its vm; plugging it again",
                  {{"id", a.Status.ID}, {"vm", a.Spec.VMID}, {"disk", a.Spec.DiskID}});
    store.Delete(a);
  }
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
