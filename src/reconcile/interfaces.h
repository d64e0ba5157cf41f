// What the reconciler works through: runners that act on the host and stores
// that remember what the host holds. What the host holds now is not theirs to
// say: a pass looks at the host once (host/view.h) and plans from that.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "host/view.h"

namespace compute::reconcile {

// Starts and stops VMs on the host. Only acts: what runs is the view's to say.
class VMRunner {
 public:
  virtual ~VMRunner() = default;
  // Starts vm, or adopts its QEMU when seen (the pass's look before the
  // start) says one runs; clears a unit seen failed first. On success its
  // QEMU runs and the returned record (vm with its port and phase set) is the
  // one to store; on failure the caller stores nothing and a later pass tries
  // again.
  virtual Result<domain::ComputeVM> Start(const domain::ComputeVM& vm, const host::Life& seen) = 0;
  // Stops the owner's VM and removes its directory as far as possible; never
  // fails, each failed step is logged. Stopping a VM that does not run is
  // fine. True when the VM stopped and its directory is gone.
  virtual bool Stop(const std::string& ownerID) = 0;
};

// Plugs disks into running VMs and unplugs them.
class AttachmentRunner {
 public:
  virtual ~AttachmentRunner() = default;
  // Plugs a's disk (Spec.DevicePath, possibly empty) into its VM
  // (Spec.VMID). Fails when the IDs break the identifier rule, the VM has no
  // reachable socket, or QEMU refuses the drive or the device.
  virtual Result<> Attach(const domain::ComputeAttachment& a) = 0;
  // Unplugs a's disk. Succeeds also when the disk or the VM is already gone;
  // fails when QEMU refuses, and the caller then keeps the record.
  virtual Result<> Detach(const domain::ComputeAttachment& a) = 0;
};

// The stores match records by their own key, not by Status.ID: the VM store
// by OwnerID, the attachment store by Status.ID. They never fail: a store logs
// its own failures, and a record it could not write is simply not there on the
// next Load. Every Load reads the file afresh, into a list that a loop keeps
// from pass to pass: the records already there and their texts' storage are
// reused.
class VMStore {
 public:
  virtual ~VMStore() = default;
  // The stored VMs in file order into vms; empty when the file is missing or
  // unreadable. False when the read failed and the store logged it.
  virtual bool Load(std::vector<domain::ComputeVM>& vms) = 0;
  // Replaces every stored VM with vm's OwnerID by vm, at the end of the list.
  virtual void Add(const domain::ComputeVM& vm) = 0;
  // Removes every stored VM with vm's OwnerID.
  virtual void Delete(const domain::ComputeVM& vm) = 0;
};

class AttachmentStore {
 public:
  virtual ~AttachmentStore() = default;
  // The stored attachments in file order into atts; empty when the file is
  // missing or unreadable. False when the read failed and the store logged it.
  virtual bool Load(std::vector<domain::ComputeAttachment>& atts) = 0;
  // Replaces every stored attachment with a's Status.ID by a, at the end.
  virtual void Add(const domain::ComputeAttachment& a) = 0;
  // Removes every stored attachment with a's Status.ID.
  virtual void Delete(const domain::ComputeAttachment& a) = 0;
};

}  // namespace compute::reconcile
