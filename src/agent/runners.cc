#include "agent/runners.h"

#include "attachment/attachment.h"
#include "base/clock.h"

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
  return attachment::AttachDisk(workDirRoot_, vmID, {.DiskName = diskID, .DevicePath = devicePath});
}

Result<> HostAttachmentRunner::Detach(const std::string& vmID, const std::string& diskID) {
  return attachment::DetachDisk(workDirRoot_, vmID, diskID);
}

}  // namespace compute::agent
