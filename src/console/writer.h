// Who writes a VM's console, and how it opened it: a console may only be cut
// under a writer that appends.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace compute::console {

// How pid holds the file with this device and inode.
enum class Hold {
  kNone,       // no descriptor of pid is open on it
  kAppending,  // every descriptor open on it was opened with O_APPEND
  kPlain,      // at least one was opened without
};

// Looks through /proc/<pid>/fd and the flags in /proc/<pid>/fdinfo. Fails when
// the process is gone or its descriptors cannot be read.
Result<Hold> HoldOf(pid_t pid, dev_t dev, ino_t ino);

}  // namespace compute::console
