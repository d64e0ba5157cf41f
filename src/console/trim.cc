#include "console/trim.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace compute::console {

Result<int64_t> TrimFront(int fd, int64_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError(errno, "stat console");
  const int64_t size = st.st_size;
  if (size <= maxBytes) return int64_t{0};
  const int64_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
  // Keeping half of the bound makes the cuts rare; the cut ends on a block
  // boundary, as the file system demands.
  int64_t cut = (size - maxBytes / 2) / block * block;
  const int64_t least = (size - maxBytes + block - 1) / block * block;
  if (cut < least) cut = least;
  // The range may not reach the end of the file.
  if (cut >= size) return Fail("console of {} bytes cannot be cut in blocks of {}", size, block);
  if (::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, cut) != 0) {
    return SysError(errno, "cut {} bytes from the console", cut);
  }
  return cut;
}

}  // namespace compute::console
