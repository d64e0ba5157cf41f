#include "agent/runners.h"

#include "attachment/attachment.h"
#include "base/clock.h"
#include "domain/vm_dir.h"

namespace compute::agent {

Result<domain::ComputeVM> HostVMRunner::Start(const domain::ComputeVM& vm, const host::Life& seen) {
  qemu::Before before{.UnitFailed = seen.UnitFailed};
  if (seen.Running) before.RunningSeen = seen.Seen;
  return qemu::StartVM(vm, baseImagePath_, workDirRoot_, base::RealClock(), launch_, before);
}

bool HostVMRunner::Stop(const std::string& ownerID) {
  return qemu::StopVM(ownerID, workDirRoot_, {.PowerDownTimeout = launch_.PowerDownTimeout});
}

Result<> HostAttachmentRunner::Attach(const std::string& vmID, const std::string& diskID,
                                      const std::string& devicePath) {
  // An ID that names no directory is AttachDisk's to refuse.
  if (Result<domain::VMDir> dir = domain::VMDir::For(paths_.WorkDirRoot, vmID); dir) {
    if (Result<> ok = attachment::CheckDevicePath(dir->Path(), devicePath, paths_); !ok) {
      return ok;
    }
  }
  return attachment::AttachDisk(paths_.WorkDirRoot, vmID,
                                {.DiskName = diskID, .DevicePath = devicePath});
}

Result<> HostAttachmentRunner::Detach(const std::string& vmID, const std::string& diskID) {
  return attachment::DetachDisk(paths_.WorkDirRoot, vmID, diskID);
}

}  // namespace compute::agent
