#include "cmd/compute/runners.h"

#include "qemu/process.h"

namespace compute::cmd {

Result<domain::ComputeVM> VMRunner::Start(const domain::ComputeVM& vm) {
  return qemu::StartVM(vm, baseImagePath_, workDirRoot_);
}

void VMRunner::Stop(const std::string& ownerID) { qemu::StopVM(ownerID, workDirRoot_); }

Result<> AttachmentRunner::Attach(const std::string& /*vmID*/, const std::string& /*diskID*/,
                                  const std::string& /*devicePath*/) {
  return Fail("disk hot-plug is not available in this build");
}

Result<> AttachmentRunner::Detach(const std::string& /*vmID*/, const std::string& /*diskID*/) {
  return Fail("disk unplug is not available in this build");
}

}  // namespace compute::cmd
