// The adapters that bind the reconciler's runners to the VM runtime and the
// disk operations of this host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qemu/process.h"
#include "qmp/listeners.h"
#include "reconcile/interfaces.h"

namespace compute::cmd {

// The steps of the runners that change the host.
enum class Step { kVMStart, kVMStop, kDiskAttach, kDiskDetach };

// Told after each step whether it went through; empty: nobody listens.
using StepHook = std::function<void(Step step, bool ok)>;

// Runs each VM as QEMU in a service unit of this host. Used by the VM loop only.
class HostVMRunner final : public reconcile::VMRunner {
 public:
  HostVMRunner(std::string baseImagePath, std::string workDirRoot, qemu::LaunchOptions launch = {},
               StepHook onStep = {})
      : baseImagePath_(std::move(baseImagePath)),
        workDirRoot_(std::move(workDirRoot)),
        launch_(launch),
        onStep_(std::move(onStep)) {}
  Result<domain::ComputeVM> Start(const domain::ComputeVM& vm) override;
  void Stop(const std::string& ownerID) override;
  // From the host's table of listening sockets alone.
  Result<std::vector<reconcile::DeadVM>> FindDead(
      const std::vector<domain::ComputeVM>& vms) override;
  void NoteStrayDirs(const std::vector<domain::ComputeVM>& desired,
                     const std::vector<domain::ComputeVM>& held) override;

 private:
  std::string baseImagePath_;
  std::string workDirRoot_;
  qemu::LaunchOptions launch_;
  StepHook onStep_;
  std::set<std::string> straysNoted_;  // owner IDs already logged in this run
  qmp::ListenerWatch qemus_;           // which QEMU serves each VM
  // Each owner's QMP socket path, made once: the check runs every pass.
  std::map<std::string, std::optional<std::string>> sockets_;
};

// Hot-plugs disks into the VMs of this host over their QMP sockets. Used by
// the attachment loop only.
class HostAttachmentRunner final : public reconcile::AttachmentRunner {
 public:
  explicit HostAttachmentRunner(std::string workDirRoot, StepHook onStep = {})
      : workDirRoot_(std::move(workDirRoot)), onStep_(std::move(onStep)) {}
  Result<> Attach(const std::string& vmID, const std::string& diskID,
                  const std::string& devicePath) override;
  Result<> Detach(const std::string& vmID, const std::string& diskID) override;
  std::vector<reconcile::Plugged> CheckPlugged(
      const std::vector<domain::ComputeAttachment>& atts) override;

 private:
  // The QEMU (its QMP listener's inode) that each (VM, disk) is known to be
  // plugged into: plugged by this run, or found there once.
  std::map<std::pair<std::string, std::string>, uint64_t> pluggedInto_;
  std::string workDirRoot_;
  StepHook onStep_;
  qmp::ListenerWatch qemus_;  // which QEMU serves each VM
};

}  // namespace compute::cmd
