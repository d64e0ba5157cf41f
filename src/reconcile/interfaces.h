// What the reconciler works through: runners that act on the host and stores
// that remember what the host holds.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "domain/records.h"

namespace compute::reconcile {

// A VM whose QEMU does not run, and how that was seen.
struct DeadVM {
  std::string OwnerID = {};
  std::string Seen = {};
  bool operator==(const DeadVM&) const = default;
};

// Whether a disk is plugged into its VM's current QEMU.
enum class Plugged {
  kYes,
  kNo,       // not plugged, or the VM does not run
  kUnknown,  // could not be told now; asked again on a later pass
};

// Starts and stops VMs on the host.
class VMRunner {
 public:
  virtual ~VMRunner() = default;
  // Starts vm. On success its QEMU runs and the returned record (vm with its
  // port and phase set) is the one to store; on failure the caller stores
  // nothing and a later pass tries again.
  virtual Result<domain::ComputeVM> Start(const domain::ComputeVM& vm) = 0;
  // Stops the owner's VM and removes its directory as far as possible; never
  // fails, each failed step is logged. Stopping a VM that does not run is fine.
  virtual void Stop(const std::string& ownerID) = 0;
  // The VMs among vms whose QEMU does not run, in order, each with how that
  // was seen: one look at the host for all of them, with no child process and
  // no QMP conversation. Fails when the host cannot be looked at; nothing is
  // then known to be dead.
  virtual Result<std::vector<DeadVM>> FindDead(const std::vector<domain::ComputeVM>& vms) = 0;
  // Logs, once per run of the agent, each VM directory that no VM in desired
  // or held owns; never removes anything.
  virtual void NoteStrayDirs(const std::vector<domain::ComputeVM>& desired,
                             const std::vector<domain::ComputeVM>& held) = 0;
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
  // Whether each attachment's disk is plugged into the QEMU its VM runs now,
  // in order. Asks a QEMU over QMP only once per QEMU and disk: a disk plugged
  // or found in the same QEMU before counts as plugged without asking.
  virtual std::vector<Plugged> CheckPlugged(const std::vector<domain::ComputeAttachment>& atts) = 0;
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
