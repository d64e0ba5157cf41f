/*
 * Tells how a process holds one file by walking its descriptors in /proc. Entries are matched by
 * device and inode, and only a match has its fdinfo read and its flags tested for O_APPEND. If a
 * match's flags cannot be read, the search fails rather than report a hold.
 */
#include "console/writer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/fd.h"
#include "base/file.h"

namespace compute::console {

namespace {

// The "flags:" line of one fdinfo text, in octal as the kernel writes it.
Result<long> fdFlags(const std::string& info) {
  constexpr std::string_view kKey = "flags:";
  const size_t at = info.find(kKey);
  if (at == std::string::npos) return Fail("no flags");
  errno = 0;
  char* end = nullptr;
  // strtol skips the white space after the key; "0102001" in base 8 has the 02000 bit, O_APPEND on
  // Linux, set.
  const long flags = std::strtol(info.c_str() + at + kKey.size(), &end, 8);
  if (errno != 0 || end == info.c_str() + at + kKey.size()) return Fail("bad flags");
  return flags;
}

}  // namespace

Result<Hold> HoldOf(pid_t pid, dev_t dev, ino_t ino) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  std::filesystem::directory_iterator it(proc + "/fd", ec);
  if (ec) return SysError(ec.value(), "list {}/fd", proc);
  Hold hold = Hold::kNone;
  for (const std::filesystem::directory_entry& e : it) {
    struct stat st {};
    // stat follows the link to the open file itself, even one unlinked since.
    if (::stat(e.path().c_str(), &st) != 0) continue;  // closed meanwhile
    // Inode numbers are unique only within one device, so both must match.
    if (st.st_dev != dev || st.st_ino != ino) continue;
    const std::string name = e.path().filename().string();
    Result<std::string> info = base::ReadFile(proc + "/fdinfo/" + name);
    if (!info) return Wrap(info.error(), "fd {} of {}", name, pid);
    Result<long> flags = fdFlags(*info);
    if (!flags) return Wrap(flags.error(), "fdinfo {} of {}", name, pid);
    // One plain descriptor settles the answer, while kAppending stands only once the remaining
    // entries are checked.
    if ((*flags & O_APPEND) == 0) return Hold::kPlain;
    hold = Hold::kAppending;
  }
  return hold;
}

}  // namespace compute::console
