/*
 * Carries out the reconciler's steps by calling the qemu and attachment functions with the
 * settings each runner was built with. Starts and stops pass straight through, while an attach
 * first has its device path checked or opened, and a detach may be skipped.
 */
#include "agent/runners.h"

#include <utility>

#include "attachment/attachment.h"
#include "base/clock.h"
#include "base/log.h"
#include "domain/vm_dir.h"

namespace compute::agent {

Result<domain::ComputeVM> HostVMRunner::Start(const domain::ComputeVM& vm, const host::Life& seen) {
  qemu::Before before{.UnitFailed = seen.UnitFailed, .UnitLingers = seen.UnitLingers};
  // RunningSeen stays unset unless the look found the VM running.
  if (seen.Running) before.RunningSeen = seen.Seen;
  return qemu::StartVM(vm, baseImagePath_, workDirRoot_, base::RealClock(), launch_, before);
}

bool HostVMRunner::Stop(const std::string& ownerID) {
  return qemu::StopVM(ownerID, workDirRoot_, launch_, hurry_);
}

Result<> HostAttachmentRunner::Attach(const domain::ComputeAttachment& a) {
  const std::string& vmID = a.Spec.VMID;
  const std::string devicePath = a.Spec.DevicePath.value_or(std::string());
  attachment::AttachArgs args{.Disk = a.Spec};
  // Owns the descriptor until AttachDisk has returned; args carries only its number, so this must
  // not go out of scope earlier.
  base::UniqueFd fd;
  // An ID that names no directory is AttachDisk's to refuse.
  Result<domain::VMDir> dir = domain::VMDir::For(paths_.WorkDirRoot, vmID);
  if (dir && !byDescriptor_) {
    if (Result<> ok = attachment::CheckDevicePath(dir->Path(), devicePath, paths_); !ok) return ok;
  } else if (dir) {
    // The file judged is the file handed over: it is opened once.
    Result<base::UniqueFd> opened = attachment::OpenDevice(dir->Path(), devicePath, paths_);
    if (!opened) return std::unexpected(opened.error());
    fd = std::move(*opened);
    args.Fd = fd.get();
  }
  return attachment::AttachDisk(paths_.WorkDirRoot, args);
}

Result<> HostAttachmentRunner::Detach(const domain::ComputeAttachment& a) {
  // Reported as a success without asking QEMU, as the disk goes with its VM. With no going_ set,
  // each detach reaches DetachDisk.
  if (going_ && going_(a.Spec.VMID)) {
    base::LogInfo("detach left to the vm's stop", {{"vm", a.Spec.VMID}, {"disk", a.Spec.DiskID}});
    return {};
  }
  return attachment::DetachDisk(paths_.WorkDirRoot, a.Spec, base::RealClock(), byDescriptor_);
}

}  // namespace compute::agent
