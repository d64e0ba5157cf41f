/*
 * Starts and stops VMs and plugs disks by calling the qemu and attachment modules, and tells an
 * optional hook how each of these steps went. What runs now is read from the host's listening
 * sockets: a pass takes one Look and then asks Find for each VM's QMP socket path, so its VMs are
 * judged by the same look. Between passes the VM runner keeps socket paths and the strays it has
 * logged. The attachment runner keeps the inode of the QEMU a disk was last known to be in, and
 * asks QEMU itself only when that inode no longer matches.
 */
#include "cmd/compute/runners.h"

#include <string_view>
#include <unordered_set>

#include "attachment/attachment.h"
#include "base/log.h"
#include "domain/vm_dir.h"
#include "qemu/process.h"
#include "qmp/listeners.h"

namespace compute::cmd {
namespace {

// The inode of the listener on the VM's QMP socket at this look: which QEMU
// runs the VM now; nullopt when none does (or the ID names no directory).
Result<std::optional<uint64_t>> qemuOf(const std::string& workDirRoot, const std::string& vmID,
                                       qmp::ListenerWatch& qemus) {
  Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot, vmID);
  if (!dir) return std::optional<uint64_t>();
  // Takes no look of its own, so the answer is as old as the caller's last Look.
  return qemus.Find(dir->QMPSocket());
}

void tell(const StepHook& onStep, Step step, bool ok) {
  // Calling an empty std::function throws, hence the test.
  if (onStep) onStep(step, ok);
}

}  // namespace

Result<domain::ComputeVM> HostVMRunner::Start(const domain::ComputeVM& vm) {
  Result<domain::ComputeVM> started =
      qemu::StartVM(vm, baseImagePath_, workDirRoot_, base::RealClock(), launch_);
  // The hook hears of failures too; the result then goes back to the caller unchanged.
  tell(onStep_, Step::kVMStart, started.has_value());
  return started;
}

void HostVMRunner::Stop(const std::string& ownerID) {
  // StopVM runs as an argument, so the VM is stopped even when no hook is set. Its outcome goes to
  // the hook alone, as Stop returns nothing.
  tell(onStep_, Step::kVMStop, qemu::StopVM(ownerID, workDirRoot_));
}

Result<std::vector<reconcile::DeadVM>> HostVMRunner::FindDead(
    const std::vector<domain::ComputeVM>& vms) {
  // A failed read ends the pass with an error; an empty answer would mean that no VM is dead.
  if (Result<> looked = qemus_.Look(); !looked) {
    return Wrap(looked.error(), "read the host's listening sockets");
  }
  // Owners long gone are forgotten now and then, not on every pass.
  if (sockets_.size() > 2 * vms.size() + 64) sockets_.clear();
  std::vector<reconcile::DeadVM> dead;
  for (const domain::ComputeVM& vm : vms) {
    // A path that cannot be made is cached as nullopt, so it is not tried again each pass. With 10
    // VMs the cache is emptied once it holds more than 2 * 10 + 64 = 84 owners, and refilled here.
    auto socket = sockets_.find(vm.OwnerID);
    if (socket == sockets_.end()) {
      Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot_, vm.OwnerID);
      socket =
          sockets_.emplace(vm.OwnerID, dir ? std::optional(dir->QMPSocket()) : std::nullopt).first;
    }
    if (!socket->second) continue;  // never started: nothing of it can run
    Result<std::optional<uint64_t>> qemu = qemus_.Find(*socket->second);
    if (!qemu) return Wrap(qemu.error(), "read the host's listening sockets");
    // The outer Result says whether the lookup worked, the inner optional whether a QEMU listens;
    // only a lookup that worked and found nobody makes a VM dead.
    if (*qemu) continue;
    Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot_, vm.OwnerID);
    dead.push_back({.OwnerID = vm.OwnerID, .Seen = qemu::NotRunningBecause(*dir)});
  }
  return dead;
}

void HostVMRunner::NoteStrayDirs(const std::vector<domain::ComputeVM>& desired,
                                 const std::vector<domain::ComputeVM>& held) {
  Result<std::vector<std::string>> names = qemu::ListVMDirs(workDirRoot_);
  if (!names) return;  // no root yet, or unreadable: the stores say so
  // The views point into the strings of desired and held, which outlive this set.
  std::unordered_set<std::string_view> owners;
  owners.reserve(desired.size() + held.size());
  for (const domain::ComputeVM& vm : desired) owners.insert(vm.OwnerID);
  for (const domain::ComputeVM& vm : held) owners.insert(vm.OwnerID);
  bool looked = false;
  for (const std::string& name : *names) {
    if (owners.contains(name) || straysNoted_.contains(name)) continue;
    // The sockets are read only once a new stray turns up. After a good look the other strays
    // share it; after a failed one the next stray tries again.
    if (!looked) looked = qemus_.Look().has_value();
    Result<std::optional<uint64_t>> qemu = qemuOf(workDirRoot_, name, qemus_);
    // The error cases come first, so *qemu is read only when it holds an answer.
    const std::string running = !looked || !qemu ? "unknown" : *qemu ? "yes" : "no";
    base::LogWarn("vm directory held by no known vm; left alone",
                  {{"ownerId", name}, {"qemuRunning", running}});
    straysNoted_.insert(name);
  }
}

Result<> HostAttachmentRunner::Attach(const std::string& vmID, const std::string& diskID,
                                      const std::string& devicePath) {
  Result<> attached =
      attachment::AttachDisk(workDirRoot_, vmID, {.DiskName = diskID, .DevicePath = devicePath});
  tell(onStep_, Step::kDiskAttach, attached.has_value());
  if (!attached) return attached;
  // The disk is in by now, so not learning which QEMU took it does not fail the attach. Without
  // the note, CheckPlugged asks QEMU.
  if (qemus_.Look()) {
    Result<std::optional<uint64_t>> qemu = qemuOf(workDirRoot_, vmID, qemus_);
    if (qemu && *qemu) pluggedInto_[{vmID, diskID}] = **qemu;
  }
  return {};
}

Result<> HostAttachmentRunner::Detach(const std::string& vmID, const std::string& diskID) {
  Result<> detached = attachment::DetachDisk(workDirRoot_, vmID, diskID);
  tell(onStep_, Step::kDiskDetach, detached.has_value());
  // After a failed detach the note stays, so CheckPlugged goes on answering kYes while the same
  // QEMU runs.
  if (detached) pluggedInto_.erase({vmID, diskID});
  return detached;
}

std::vector<reconcile::Plugged> HostAttachmentRunner::CheckPlugged(
    const std::vector<domain::ComputeAttachment>& atts) {
  using reconcile::Plugged;
  if (Result<> looked = qemus_.Look(); !looked) {
    base::LogWarn("attachment check: cannot read the host's listening sockets",
                  {{"err", looked.error()}});
    return std::vector<Plugged>(atts.size(), Plugged::kUnknown);
  }
  // Answers are matched to attachments by position, so each turn of the loop must push exactly
  // one, also on failure.
  std::vector<Plugged> out;
  out.reserve(atts.size());
  for (const domain::ComputeAttachment& a : atts) {
    const std::pair<std::string, std::string> key = {a.Spec.VMID, a.Spec.DiskID};
    Result<std::optional<uint64_t>> seen = qemuOf(workDirRoot_, a.Spec.VMID, qemus_);
    if (!seen) {
      out.push_back(Plugged::kUnknown);
      continue;
    }
    const std::optional<uint64_t> qemu = *seen;
    if (!qemu) {
      out.push_back(Plugged::kNo);  // its VM does not run: nothing is plugged
      continue;
    }
    // The inode ties the note to one QEMU process. If a disk was noted under inode 500 and the
    // restarted VM listens under 731, the note no longer counts and QEMU is asked below.
    if (auto it = pluggedInto_.find(key); it != pluggedInto_.end() && it->second == *qemu) {
      out.push_back(Plugged::kYes);
      continue;
    }
    // A QEMU this run has not asked yet: a restarted VM, or a restarted agent.
    Result<bool> plugged = attachment::IsPlugged(workDirRoot_, a.Spec.VMID, a.Spec.DiskID);
    if (!plugged) {
      base::LogWarn("attachment check failed",
                    {{"id", a.Status.ID}, {"vm", a.Spec.VMID}, {"err", plugged.error()}});
      out.push_back(Plugged::kUnknown);
      continue;
    }
    // Only a yes is noted, replacing a note of an earlier QEMU; after a no, the next pass asks
    // again.
    if (*plugged) pluggedInto_[key] = *qemu;
    out.push_back(*plugged ? Plugged::kYes : Plugged::kNo);
  }
  return out;
}

}  // namespace compute::cmd
