/*
 * Reads, writes and arranges files with direct system calls, and turns a failed call into an error
 * that names the step and the path. ReadFile and ReadRegularFile share the loop in readToEnd,
 * while ReadTail reads by offset from near the end. To put a new file in place durably, a caller
 * uses WriteFile with sync, then Rename, then SyncDir on the directory. DiskWriter offers those
 * three steps behind the FileWriter interface by forwarding to the free functions.
 */
#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/fd.h"

namespace compute::base {

namespace {

// Reads fd to its end; nothing when more than maxBytes came (the caller's
// error), since a file may grow while it is read.
Result<std::optional<std::string>> readToEnd(int fd, const std::string& path, size_t maxBytes,
                                             std::string out = {}) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data did; nothing was lost, so the read is simply repeated.
      if (errno == EINTR) continue;
      return SysError(errno, "read {}", path);
    }
    if (n == 0) return out;
    // out never holds more than maxBytes, so the subtraction cannot wrap. With maxBytes 16 and 10
    // bytes held, a read of 6 is taken and a read of 7 gives up.
    if (static_cast<size_t>(n) > maxBytes - out.size()) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError(errno, "open {}", path);
  Result<std::optional<std::string>> text = readToEnd(fd.get(), path, SIZE_MAX);
  if (!text) return std::unexpected(text.error());
  // A bound of SIZE_MAX cannot be passed, so the optional is set whenever the result is a success.
  return std::move(**text);
}

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "unknown type";
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return SysError(errno, "open {}", path);
  struct stat st {};
  // Asks the open descriptor rather than the path, so the type and size belong to the very file
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return SysError(errno, "stat {}", path);
  if (S_ISDIR(st.st_mode)) return SysError(EISDIR, "read {}", path);
  if (!S_ISREG(st.st_mode))
    return Fail("read {}: not a regular file ({})", path, kindOf(st.st_mode));
  auto tooLarge = [&] {
    return std::unexpected(
        Error(fmt::format("read {}: larger than {} bytes", path, maxBytes), EFBIG));
  };
  // Refuses early, before reserve could ask for a huge buffer. The size is only a first check: a
  // file can grow or report 0, so readToEnd applies the bound again.
  if (static_cast<uintmax_t>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  Result<std::optional<std::string>> text = readToEnd(fd.get(), path, maxBytes, std::move(out));
  if (!text) return std::unexpected(text.error());
  if (!*text) return tooLarge();
  return std::move(**text);
}

Result<std::string> ReadTail(const std::string& path, size_t maxLines, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError(errno, "open {}", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError(errno, "stat {}", path);
  // One byte more than asked, to tell a whole first line from a cut one.
  const off_t want = static_cast<off_t>(maxBytes) + 1;
  // For the 14 bytes "one\ntwo\nthree\n" and maxBytes 9, want is 10 and from is 4, so
  // "two\nthree\n" is read. Its first line is then dropped, as nothing shows what stood before it,
  // and "three" remains.
  const off_t from = st.st_size > want ? st.st_size - want : 0;
  std::string out(static_cast<size_t>(st.st_size - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n =
        ::pread(fd.get(), out.data() + got, out.size() - got, from + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno, "read {}", path);
    }
    // The file shrank after fstat. The resize below cuts off the zero bytes that were never
    // filled.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (from > 0) {
    // The extra byte, or a line that began before it, is cut: drop it.
    size_t nl = out.find('\n');
    // Without any line break the whole piece is one cut line, and the result is empty.
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  size_t lines = 0;
  // Counts line breaks from the end. For "one\ntwo\nthree" and maxLines 2, the second one found is
  // the break after "one", and the erase removes it with all before it.
  for (size_t at = out.size(); at > 0; --at) {
    if (out[at - 1] == '\n' && ++lines == maxLines) {
      out.erase(0, at);
      break;
    }
  }
  return out;
}

namespace {

// Makes one directory; an existing directory counts as made.
Result<> mkdirOne(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  // The stat below may overwrite errno, and the error must carry the cause from mkdir.
  int err = errno;
  struct stat st {};
  // Looks at what is there instead of testing for EEXIST, so a directory made by another process
  // in the meantime is accepted too.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError(ENOTDIR, "mkdir {}", dir);
  }
  return SysError(err, "mkdir {}", dir);
}

}  // namespace

Result<> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError(ENOTDIR, "mkdir {}", path);
  }
  // Every prefix ending before a separator, then the whole path.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    // A doubled separator would only repeat the previous prefix: "/a//b/c" makes "/a", "/a//b" and
    // then the whole path.
    if (path[at - 1] == '/') continue;
    if (Result<> made = mkdirOne(path.substr(0, at), mode); !made) return made;
  }
  return mkdirOne(path, mode);
}

Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode,
                   WriteOptions options) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) return SysError(errno, "open {}", path);
  // A failure from here on leaves the file at path with whatever was written; removing it is up to
  // the caller.
  if (int err = WriteAll(fd.get(), data); err != 0) return SysError(err, "write {}", path);
  if (options.sync && ::fsync(fd.get()) != 0) return SysError(errno, "sync {}", path);
  // release gives up ownership first, so the destructor does not close the descriptor again and
  // the result of close can be reported.
  if (::close(fd.release()) != 0) return SysError(errno, "close {}", path);
  return {};
}

Result<> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError(errno, "rename {} {}", from, to);
  return {};
}

Result<> SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return SysError(errno, "open {}", dir);
  if (::fsync(fd.get()) != 0) return SysError(errno, "sync {}", dir);
  return {};
}

namespace {

class DiskWriter final : public FileWriter {
 public:
  Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode,
                     WriteOptions options) override {
    // The base:: prefix is needed: a bare WriteFile would find this member and call itself.
    return base::WriteFile(path, data, mode, options);
  }
  Result<> Rename(const std::string& from, const std::string& to) override {
    return base::Rename(from, to);
  }
  Result<> SyncDir(const std::string& dir) override { return base::SyncDir(dir); }
};

}  // namespace

FileWriter& RealFileWriter() {
  // Made on the first call, once even when threads race for it; it has no fields, so sharing it
  // needs no lock.
  static DiskWriter writer;
  return writer;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Any failure of stat counts as absent, including a dangling link or a parent that may not be
  // searched.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace compute::base
