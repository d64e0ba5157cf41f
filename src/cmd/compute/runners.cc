#include "cmd/compute/runners.h"

#include "attachment/attachment.h"
#include "qemu/process.h"

namespace compute::cmd {

Result<domain::ComputeVM> HostVMRunner::Start(const domain::ComputeVM& vm) {
  return qemu::StartVM(vm, baseImagePath_, workDirRoot_);
}

void HostVMRunner::Stop(const std::string& ownerID) { qemu::StopVM(ownerID, workDirRoot_); }

Result<> HostAttachmentRunner::Attach(const std::string& vmID, const std::string& diskID,
                                      const std::string& devicePath) {
  return attachment::AttachDisk(workDirRoot_, vmID, {.DiskName = diskID, .DevicePath = devicePath});
}

Result<> HostAttachmentRunner::Detach(const std::string& vmID, const std::string& diskID) {
  return attachment::DetachDisk(workDirRoot_, vmID, diskID);
}

}  // namespace compute::cmd
