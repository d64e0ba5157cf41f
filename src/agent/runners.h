// The runners of this host: the reconciler's steps carried out by the VM
// runtime and the disk operations.
#pragma once

#include <string>
#include <utility>

#include "attachment/device_path.h"
#include "qemu/process.h"
#include "reconcile/interfaces.h"

namespace compute::agent {

// Runs each VM as QEMU in a service unit of this host. Used by the VM loop only.
class HostVMRunner final : public reconcile::VMRunner {
 public:
  HostVMRunner(std::string baseImagePath, std::string workDirRoot, qemu::LaunchOptions launch = {})
      : baseImagePath_(std::move(baseImagePath)),
        workDirRoot_(std::move(workDirRoot)),
        launch_(launch) {}
  Result<domain::ComputeVM> Start(const domain::ComputeVM& vm, const host::Life& seen) override;
  bool Stop(const std::string& ownerID) override;

 private:
  std::string baseImagePath_;
  std::string workDirRoot_;
  qemu::LaunchOptions launch_;
};

// Hot-plugs disks into the VMs of this host over their QMP sockets, never a
// device path that paths' rules refuse. With byDescriptor (confined VMs, which
// cannot see the device paths), the agent opens each disk and hands QEMU the
// descriptor. Used by the attachment loop only.
class HostAttachmentRunner final : public reconcile::AttachmentRunner {
 public:
  explicit HostAttachmentRunner(attachment::PathRules paths, bool byDescriptor = false)
      : paths_(std::move(paths)), byDescriptor_(byDescriptor) {}
  Result<> Attach(const std::string& vmID, const std::string& diskID,
                  const std::string& devicePath) override;
  Result<> Detach(const std::string& vmID, const std::string& diskID) override;

 private:
  attachment::PathRules paths_;  // its WorkDirRoot holds the VMs
  bool byDescriptor_;
};

}  // namespace compute::agent
