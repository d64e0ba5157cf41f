// Whole files and directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace compute::base {

// The file's whole content. Fails when the file cannot be opened or read, the
// error naming the step and the path, with the errno kept as the code (ENOENT
// for a missing file).
Result<std::string> ReadFile(const std::string& path);

// The last lines of the file, at most maxLines of them and maxBytes in all,
// without the final line break (LF or CR LF); a line cut by the byte bound is
// dropped.
// Fails as ReadFile.
Result<std::string> ReadTail(const std::string& path, size_t maxLines, size_t maxBytes);

// Creates path and every missing parent with mode (less the umask); an
// existing directory is accepted. Fails naming the element that could not be
// made (a file in the way fails as ENOTDIR).
Result<> MkdirAll(const std::string& path, mode_t mode);

// How WriteFile treats what is at the path and when it returns.
struct WriteOptions {
  // Fail (EEXIST) when anything is at the path instead of truncating it, so
  // the file is new, has exactly mode, and no link is written through.
  bool exclusive = false;
  // Flush the data to the disk before returning.
  bool sync = false;
};

// Writes data to path, created with mode (less the umask) or truncated (it
// then keeps its mode). Fails naming the step (open, write, sync, close) and
// the path, the errno kept as the code.
Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode,
                   WriteOptions options = {});

// Makes the directory's entries (a file renamed into it) durable. Fails naming
// the step (open, sync) and the directory.
Result<> SyncDir(const std::string& dir);

}  // namespace compute::base
