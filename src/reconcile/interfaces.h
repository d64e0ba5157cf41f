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
  // Plugs devicePath (possibly empty) into the VM named vmID as the disk
  // diskID. Fails when the IDs break the identifier rule, the VM has no
  // reachable socket, or QEMU refuses the drive or the device.
  virtual Result<> Attach(const std::string& vmID, const std::string& diskID,
                          const std::string& devicePath) = 0;
  // Unplugs the disk. Succeeds also when the disk or the VM is already gone;
  // fails when QEMU refuses, and the caller then keeps the record.
  virtual Result<> Detach(const std::string& vmID, const std::string& diskID) = 0;
};

// The stores match records by their own key, not by Status.ID: the VM store
// by OwnerID, the attachment store by Status.ID. They never fail: a store logs
// its own failures, and a record it could not write is simply not there on the
// next LoadAll. Every call reads the file afresh.
class VMStore {
 public:
  virtual ~VMStore() = default;
  // The stored VMs in file order; empty when the file is missing or unreadable.
  virtual std::vector<domain::ComputeVM> LoadAll() = 0;
  // LoadAll into vms, reusing the records already there and their texts'
  // storage. False when the read failed and the store logged it.
  virtual bool LoadInto(std::vector<domain::ComputeVM>& vms) {
    vms = LoadAll();
    return true;
  }
  // Replaces every stored VM with vm's OwnerID by vm, at the end of the list.
  virtual void Add(const domain::ComputeVM& vm) = 0;
  // Removes every stored VM with vm's OwnerID.
  virtual void Delete(const domain::ComputeVM& vm) = 0;
};

class AttachmentStore {
 public:
  virtual ~AttachmentStore() = default;
  // The stored attachments in file order; empty when the file is missing or
  // unreadable.
  virtual std::vector<domain::ComputeAttachment> LoadAll() = 0;
  // Replaces every stored attachment with a's Status.ID by a, at the end.
  virtual void Add(const domain::ComputeAttachment& a) = 0;
  // Removes every stored attachment with a's Status.ID.
  virtual void Delete(const domain::ComputeAttachment& a) = 0;
};

}  // namespace compute::reconcile
