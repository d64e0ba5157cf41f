// Disk hot-plug and unplug: a block device plugged into a running VM, and
// unplugged again, through a short conversation on the VM's QMP socket.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "domain/records.h"

namespace compute::attachment {

// What to attach.
struct AttachArgs {
  // The disk as its attachment names it: its VM (VMID), its ID (DiskID) and
  // the host path of its block device or image (DevicePath; absent or empty
  // as the attachment says).
  domain::ComputeAttachmentSpec Disk = {};
  // At 0 or above: the disk as the agent opened it, handed to QEMU over the
  // socket (add-fd), whose drive then names its fd set instead of
  // DevicePath. QEMU keeps its own copy; the caller still owns this one.
  int Fd = -1;
  bool operator==(const AttachArgs&) const = default;
};

// The two QMP lines that attach a: the drive (added through the human
// monitor), then the virtio block device that uses it. No I/O.
std::vector<std::string> BuildAttachCommands(const AttachArgs& a);

// Plugs args.Disk's device path into its VM, whose directory is
// workDirRoot/<VMID>.
// Fails when an ID breaks the identifier rule, when the VM has no socket or
// no connection can be made, when the disk's device is still in the VM (a
// detach the guest has not completed: nothing is added then), when an
// exchange fails (naming its step), and when QEMU refuses the drive or the
// device, with QEMU's reason. A drive added for a device QEMU then refused is
// deleted again. With args.Fd, a drive and fd sets left by an earlier attach
// of the disk are removed first, and the new fd set goes again when QEMU
// refuses the drive or the device. The pause between the steps is clock's.
Result<> AttachDisk(const std::string& workDirRoot, const AttachArgs& args,
                    base::Clock& clock = base::RealClock());

// Unplugs the device and removes the drive's block node, retrying while QEMU
// holds the node. When the node stays in use after the last try, deletes the
// drive that holds it (drive_del), so that QEMU closes the file and frees the
// node name, and leaves a device the guest has not released holding an empty
// stand-in; what fails of that is logged, and the detach still succeeds.
// Succeeds as well when the VM's socket is gone and when the disk is already
// absent. Fails when an ID breaks the identifier rule, when no connection can
// be made, and when the device_del or blockdev-del exchange fails or QEMU
// refuses it (naming the command and its reply). The pauses between the
// tries are clock's. With fdSets, the fd sets that attaches by descriptor
// handed over for the disk are removed once it is detached.
Result<> DetachDisk(const std::string& workDirRoot, const domain::ComputeAttachmentSpec& disk,
                    base::Clock& clock = base::RealClock(), bool fdSets = false);

}  // namespace compute::attachment
