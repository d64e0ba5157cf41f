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
  Result<domain::VMDir> dir = domain::VMDir::For(paths_.WorkDirRoot, vmID);
  if (!dir) {
    return attachment::AttachDisk(paths_.WorkDirRoot, vmID,
                                  {.DiskName = diskID, .DevicePath = devicePath});
  }
  if (!byDescriptor_) {
    if (Result<> ok = attachment::CheckDevicePath(dir->Path(), devicePath, paths_); !ok) {
      return ok;
    }
    return attachment::AttachDisk(paths_.WorkDirRoot, vmID,
                                  {.DiskName = diskID, .DevicePath = devicePath});
  }
  // The file judged is the file handed over: it is opened once.
  Result<base::UniqueFd> fd = attachment::OpenDevice(dir->Path(), devicePath, paths_);
  if (!fd) return std::unexpected(fd.error());
  return attachment::AttachDisk(paths_.WorkDirRoot, vmID,
                                {.DiskName = diskID, .DevicePath = devicePath, .Fd = fd->get()});
}

Result<> HostAttachmentRunner::Detach(const std::string& vmID, const std::string& diskID) {
  return attachment::DetachDisk(paths_.WorkDirRoot, vmID, diskID, base::RealClock(), byDescriptor_);
}

}  // namespace compute::agent
