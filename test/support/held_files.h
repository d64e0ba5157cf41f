// Test support: which files a process holds open, and whether another process
// can take an image file for writing (QEMU's image locking).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace compute::testsupport {

// The targets of the process's /proc/<pid>/fd links, in no particular order;
// empty when they cannot be read.
std::vector<std::string> OpenFiles(pid_t pid);

// Whether the process has path open (path as given, which should be absolute).
bool HasOpen(pid_t pid, const std::string& path);

// Writes the first sector of the raw image at path through qemu-io, which
// takes QEMU's write lock as QEMU does; "" when that worked, else what
// qemu-io said and how it ended.
std::string WriteAsAnotherProcess(const std::string& path);

}  // namespace compute::testsupport
