// Looking at the host: which VMs' QEMUs run, which disks they hold, which VM
// directories nobody owns. A pass takes one view at its start and plans from
// it; nothing here changes the host.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "domain/kept_ids.h"
#include "domain/records.h"
#include "domain/vm_dir.h"
#include "host/listeners.h"
#include "host/view.h"

namespace compute::host {

// The evidence that a VM's QEMU runs when a start is for it: its unit is
// active, or its QMP socket accepts a connection (a socket left by a QEMU that
// died refuses them). Not running otherwise, with UnitFailed when the manager
// holds the unit as failed. Costs a child process and at most one connect.
Life LookBeforeStart(const std::string& ownerID, const domain::VMDir& dir);

// How it shows that no QEMU listens on dir's QMP socket: the socket file
// left behind by one that died, or no socket at all.
std::string NotRunningBecause(const domain::VMDir& dir);

// Whether the QEMU of a's VM has a's disk plugged in: its device is there
// holding the disk's node (query-block). Fails when an ID breaks the
// identifier rule, when no connection can be made, or when the exchange fails
// or QEMU refuses it.
Result<bool> IsPlugged(const std::string& workDirRoot, const domain::ComputeAttachment& a,
                       base::Clock& clock = base::RealClock());

// The names of the directories under workDirRoot that can be VM directories
// (they pass the identifier rule), sorted. Fails when the root cannot be read.
Result<std::vector<std::string>> ListVMDirs(const std::string& workDirRoot);

// What a pass looks at. One per loop: not shared between threads.
class Observer {
 public:
  virtual ~Observer() = default;
  // The view for a VM pass over desired and held (matched by Status.ID):
  // each held VM still desired by the socket table alone (with restartDead;
  // without it they are taken as running, unseen); each other desired VM,
  // and a held one whose listener is gone, by LookBeforeStart; the new
  // strays.
  virtual VMView LookAtVMs(const std::vector<domain::ComputeVM>& desired,
                           const std::vector<domain::ComputeVM>& held, bool restartDead) = 0;
  // The view for an attachment pass: whether each held attachment still
  // desired is plugged into the QEMU its VM runs now, and which VMs of the
  // desired attachments no QEMU serves. Asks a QEMU over QMP only for a disk
  // not known to be plugged into that very QEMU.
  virtual DiskView LookAtDisks(const std::vector<domain::ComputeAttachment>& desired,
                               const std::vector<domain::ComputeAttachment>& held) = 0;
  // What the pass did to a disk, so that later views know it without asking
  // QEMU: plugged into the QEMU its VM ran at the last view, or taken out.
  virtual void NotePlugged(const domain::ComputeAttachment& a) = 0;
  virtual void NoteUnplugged(const domain::ComputeAttachment& a) = 0;
};

// The host under workDirRoot, seen from the kernel's socket table, the
// service manager, the VMs' QMP sockets and the VM directories.
class HostObserver final : public Observer {
 public:
  explicit HostObserver(std::string workDirRoot) : workDirRoot_(std::move(workDirRoot)) {}
  VMView LookAtVMs(const std::vector<domain::ComputeVM>& desired,
                   const std::vector<domain::ComputeVM>& held, bool restartDead) override;
  DiskView LookAtDisks(const std::vector<domain::ComputeAttachment>& desired,
                       const std::vector<domain::ComputeAttachment>& held) override;
  void NotePlugged(const domain::ComputeAttachment& a) override;
  void NoteUnplugged(const domain::ComputeAttachment& a) override;

 private:
  // The QMP socket of the owner's directory, made once: the look runs every
  // pass. nullopt when the ID names no directory.
  const std::optional<std::string>& socketOf(const std::string& ownerID);
  // The listener on the owner's QMP socket at this look; nullopt when none
  // listens or the ID names no directory.
  Result<std::optional<uint64_t>> qemuOf(const std::string& ownerID);

  std::string workDirRoot_;
  ListenerWatch qemus_;  // which QEMU serves each VM
  std::unordered_map<std::string, std::optional<std::string>> sockets_;
  std::set<std::string> straysShown_;  // owner IDs of strays in an earlier view
  // The QEMU (its listener's inode) that each (VM, disk) is known to be
  // plugged into, and the QEMU each VM ran at the last disk view.
  std::map<std::pair<std::string, std::string>, uint64_t> pluggedInto_;
  std::unordered_map<std::string, uint64_t> seenQemus_;
  std::unordered_set<std::string> downAtLastLook_;  // VMs no QEMU served at the last disk view
  // The sets a VM look matches by, kept from the last look: a steady host
  // hands in the same lists every pass.
  domain::KeptIDs wanted_;      // desired Status.IDs
  domain::KeptIDs heldWanted_;  // owners of the held VMs still desired
  domain::KeptIDs owners_;      // owners of the desired and the held VMs
};

}  // namespace compute::host
