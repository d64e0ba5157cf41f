// Which files an attach may hand to a VM's QEMU. The control plane names the
// device path and QEMU opens it with the agent's own rights, so a path that
// reached the agent's files would hand a guest the other VMs' disks, seeds
// and sockets, the state files with every VM's login, or the service token.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace compute::attachment {

struct PathRules {
  std::string WorkDirRoot = {};             // every VM's directory and the state files
  std::string BaseImagePath = {};           // under every VM's overlay
  std::string ConfigPath = {};              // empty: not known
  std::vector<std::string> DiskRoots = {};  // empty: any other path
};

// Checks devicePath as the VM's QEMU opens it: relative to vmDir (its
// working directory), symlinks followed. Fails, naming the rule, when it
// resolves into the work directory root, to the base image or to the
// configuration file (also under another name: the same file counts), or,
// with DiskRoots, to a file under none of them. A path that does not resolve
// is left to QEMU, except that with DiskRoots its name (made absolute) must
// lie under one of them. An empty path is left to QEMU too.
Result<> CheckDevicePath(const std::string& vmDir, const std::string& devicePath,
                         const PathRules& rules);

// Opens devicePath as a confined VM's disk: once, as CheckDevicePath names it,
// read-write and close-on-exec, then judges the file that was opened, never
// the name again (which could be made to point elsewhere in between): it must
// be a regular file or a block device, and the rules above hold of it. Fails
// with the agent's reason for a file that cannot be opened (missing, a
// directory, not writable, an empty path), one of another kind (a FIFO, a
// socket, a character device) or one the rules refuse.
Result<base::UniqueFd> OpenDevice(const std::string& vmDir, const std::string& devicePath,
                                  const PathRules& rules);

}  // namespace compute::attachment
