// The runners of this host: the reconciler's steps carried out by the VM
// runtime and the disk operations.
#pragma once

#include <string>
#include <utility>

#include "attachment/device_path.h"
#include "base/clock.h"
#include "qemu/process.h"
#include "reconcile/interfaces.h"
#include "reconcile/reconcile.h"

namespace compute::agent {

// Runs each VM as QEMU in a service unit of this host. Used by the VM loop only.
class HostVMRunner final : public reconcile::VMRunner {
 public:
  // Once hurry (may be null) is cancelled, stops no longer wait for guests to
  // power down.
  HostVMRunner(std::string baseImagePath, std::string workDirRoot, qemu::LaunchOptions launch = {},
               const base::Cancellation* hurry = nullptr)
      : baseImagePath_(std::move(baseImagePath)),
        workDirRoot_(std::move(workDirRoot)),
        launch_(launch),
        hurry_(hurry) {}
  Result<domain::ComputeVM> Start(const domain::ComputeVM& vm, const host::Life& seen) override;
  bool Stop(const std::string& ownerID) override;

 private:
  std::string baseImagePath_;
  std::string workDirRoot_;
  qemu::LaunchOptions launch_;
  const base::Cancellation* hurry_;
};

// Hot-plugs disks into the VMs of this host over their QMP sockets, never a
// device path that paths' rules refuse. With byDescriptor (confined VMs, which
// cannot see the device paths), the agent opens each disk and hands QEMU the
// descriptor. A disk of a VM that going says is being stopped goes with its
// VM: its detach asks nothing of QEMU. Used by the attachment loop only.
class HostAttachmentRunner final : public reconcile::AttachmentRunner {
 public:
  explicit HostAttachmentRunner(attachment::PathRules paths, bool byDescriptor = false,
                                reconcile::VMHeld going = {})
      : paths_(std::move(paths)), byDescriptor_(byDescriptor), going_(std::move(going)) {}
  Result<> Attach(const domain::ComputeAttachment& a) override;
  Result<> Detach(const domain::ComputeAttachment& a) override;

 private:
  attachment::PathRules paths_;  // its WorkDirRoot holds the VMs
  bool byDescriptor_;
  reconcile::VMHeld going_;
};

}  // namespace compute::agent
