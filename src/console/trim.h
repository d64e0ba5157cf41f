// Cutting the front off a VM's console while QEMU appends to it.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace compute::console {

// When the file open for writing at fd is longer than maxBytes, removes whole
// file system blocks (st_blksize) from its front in place, so that about the
// latest half of maxBytes stays and never more than maxBytes. The kernel
// orders the cut with the appends of a writer that opened the file with
// O_APPEND: none of the bytes kept is lost, and the writer never waits for
// us. Returns how many bytes went (0 when the file was within maxBytes).
// Fails with the file system's errno when it cannot cut a range
// (EOPNOTSUPP, or EINVAL as on tmpfs); the file is then unchanged.
Result<int64_t> TrimFront(int fd, int64_t maxBytes);

}  // namespace compute::console
