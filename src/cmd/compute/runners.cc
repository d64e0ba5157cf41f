#include "cmd/compute/runners.h"

#include <unordered_set>

#include "attachment/attachment.h"
#include "base/log.h"
#include "domain/vm_dir.h"
#include "qemu/process.h"
#include "qmp/listeners.h"

namespace compute::cmd {
namespace {

// The inode of the listener on the VM's QMP socket: which QEMU runs it now.
std::optional<uint64_t> qemuOf(const std::string& workDirRoot, const std::string& vmID,
                               const qmp::Listeners& listeners) {
  Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot, vmID);
  if (!dir) return std::nullopt;
  return listeners.Find(dir->QMPSocket());
}

}  // namespace

Result<domain::ComputeVM> HostVMRunner::Start(const domain::ComputeVM& vm) {
  return qemu::StartVM(vm, baseImagePath_, workDirRoot_);
}

void HostVMRunner::Stop(const std::string& ownerID) { qemu::StopVM(ownerID, workDirRoot_); }

Result<std::vector<reconcile::DeadVM>> HostVMRunner::FindDead(
    const std::vector<domain::ComputeVM>& vms) {
  Result<qmp::Listeners> listeners = qmp::Listeners::Read();
  if (!listeners) return Wrap(listeners.error(), "read the host's listening sockets");
  std::vector<reconcile::DeadVM> dead;
  for (const domain::ComputeVM& vm : vms) {
    Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot_, vm.OwnerID);
    if (!dir) continue;  // never started: nothing of it can run
    if (std::optional<std::string> why = qemu::NotRunningBecause(*dir, *listeners)) {
      dead.push_back({.OwnerID = vm.OwnerID, .Seen = std::move(*why)});
    }
  }
  return dead;
}

void HostVMRunner::NoteStrayDirs(const std::vector<domain::ComputeVM>& known) {
  Result<std::vector<std::string>> names = qemu::ListVMDirs(workDirRoot_);
  if (!names) return;  // no root yet, or unreadable: the stores say so
  std::unordered_set<std::string> owners;
  for (const domain::ComputeVM& vm : known) owners.insert(vm.OwnerID);
  std::optional<qmp::Listeners> listeners;
  for (const std::string& name : *names) {
    if (owners.contains(name) || straysNoted_.contains(name)) continue;
    if (!listeners) {
      Result<qmp::Listeners> read = qmp::Listeners::Read();
      listeners = read ? std::move(*read) : qmp::Listeners::Parse("");
    }
    const bool running = qemuOf(workDirRoot_, name, *listeners).has_value();
    base::LogWarn("vm directory held by no known vm; left alone",
                  {{"ownerId", name}, {"qemuRunning", running ? "yes" : "no"}});
    straysNoted_.insert(name);
  }
}

Result<> HostAttachmentRunner::Attach(const std::string& vmID, const std::string& diskID,
                                      const std::string& devicePath) {
  Result<> attached =
      attachment::AttachDisk(workDirRoot_, vmID, {.DiskName = diskID, .DevicePath = devicePath});
  if (!attached) return attached;
  if (Result<qmp::Listeners> listeners = qmp::Listeners::Read(); listeners) {
    if (std::optional<uint64_t> qemu = qemuOf(workDirRoot_, vmID, *listeners)) {
      pluggedInto_[{vmID, diskID}] = *qemu;
    }
  }
  return {};
}

Result<> HostAttachmentRunner::Detach(const std::string& vmID, const std::string& diskID) {
  Result<> detached = attachment::DetachDisk(workDirRoot_, vmID, diskID);
  if (detached) pluggedInto_.erase({vmID, diskID});
  return detached;
}

std::vector<reconcile::Plugged> HostAttachmentRunner::CheckPlugged(
    const std::vector<domain::ComputeAttachment>& atts) {
  using reconcile::Plugged;
  Result<qmp::Listeners> listeners = qmp::Listeners::Read();
  if (!listeners) {
    base::LogWarn("attachment check: cannot read the host's listening sockets",
                  {{"err", listeners.error()}});
    return std::vector<Plugged>(atts.size(), Plugged::kUnknown);
  }
  std::vector<Plugged> out;
  out.reserve(atts.size());
  for (const domain::ComputeAttachment& a : atts) {
    const std::pair<std::string, std::string> key = {a.Spec.VMID, a.Spec.DiskID};
    std::optional<uint64_t> qemu = qemuOf(workDirRoot_, a.Spec.VMID, *listeners);
    if (!qemu) {
      out.push_back(Plugged::kNo);  // its VM does not run: nothing is plugged
      continue;
    }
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
    if (*plugged) pluggedInto_[key] = *qemu;
    out.push_back(*plugged ? Plugged::kYes : Plugged::kNo);
  }
  return out;
}

}  // namespace compute::cmd
