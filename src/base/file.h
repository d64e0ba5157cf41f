// Whole files and directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace compute::base {

// Whether path names anything (a symbolic link is followed).
bool Exists(const std::string& path);

// The file's whole content. Fails when the file cannot be opened or read, the
// error naming the step and the path, with the errno kept as the code (ENOENT
// for a missing file).
Result<std::string> ReadFile(const std::string& path);

// The whole content of the regular file at path (a symbolic link is
// followed), for files the program keeps its own state or settings in. Never
// blocks on what is there and never reads more than maxBytes: a directory
// fails as "read <path>: Is a directory" (EISDIR), a FIFO or a device as
// "read <path>: not a regular file (FIFO)", a longer file as "read <path>:
// larger than <maxBytes> bytes" (EFBIG). Otherwise fails as ReadFile.
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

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

// Gives the file at from the name to, replacing what to names, in one step.
// Fails as "rename <from> <to>: <cause>".
Result<> Rename(const std::string& from, const std::string& to);

// Makes the directory's entries (a file renamed into it) durable. Fails naming
// the step (open, sync) and the directory.
Result<> SyncDir(const std::string& dir);

// The seam for the steps that put a new file in place. RealFileWriter() makes
// the calls above; a test's writer fails the ones it picks (a full disk, a
// read-only file system) as the real calls would.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode,
                             WriteOptions options) = 0;
  virtual Result<> Rename(const std::string& from, const std::string& to) = 0;
  virtual Result<> SyncDir(const std::string& dir) = 0;
};

// The one real writer, shared by every thread.
FileWriter& RealFileWriter();

}  // namespace compute::base
