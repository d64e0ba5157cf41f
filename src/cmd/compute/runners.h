// The adapters that bind the reconciler's runners to the VM runtime and the
// disk operations; they hold only configuration texts.
#pragma once

#include <string>

#include "reconcile/interfaces.h"

namespace compute::cmd {

// Runs each VM as QEMU in a service unit of this host.
class HostVMRunner final : public reconcile::VMRunner {
 public:
  HostVMRunner(std::string baseImagePath, std::string workDirRoot)
      : baseImagePath_(std::move(baseImagePath)), workDirRoot_(std::move(workDirRoot)) {}
  Result<domain::ComputeVM> Start(const domain::ComputeVM& vm) override;
  void Stop(const std::string& ownerID) override;

 private:
  std::string baseImagePath_;
  std::string workDirRoot_;
};

// Hot-plugs disks into the VMs of this host over their QMP sockets.
class HostAttachmentRunner final : public reconcile::AttachmentRunner {
 public:
  explicit HostAttachmentRunner(std::string workDirRoot) : workDirRoot_(std::move(workDirRoot)) {}
  Result<> Attach(const std::string& vmID, const std::string& diskID,
                  const std::string& devicePath) override;
  Result<> Detach(const std::string& vmID, const std::string& diskID) override;

 private:
  std::string workDirRoot_;
};

}  // namespace compute::cmd
