#include "attachment/device_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/path.h"
#include "base/quote.h"

namespace compute::attachment {
namespace {

namespace fs = std::filesystem;

// path with symlinks followed, or nullopt when some part of it is missing
// or cannot be read.
std::optional<std::string> resolve(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// path resolved when it can be, else its absolute name, tidied.
std::string resolveOrName(const std::string& path) {
  if (std::optional<std::string> real = resolve(path)) return *real;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return (ec ? fs::path(path) : abs).lexically_normal().string();
}

bool inside(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// Whether the file st describes is the one at path.
bool isFileAt(const struct stat& st, const std::string& path) {
  struct stat other {};
  return ::stat(path.c_str(), &other) == 0 && st.st_dev == other.st_dev &&
         st.st_ino == other.st_ino;
}

// The device path's name, as QEMU in vmDir would open it.
std::string namedFrom(const std::string& vmDir, const std::string& devicePath) {
  return devicePath.starts_with('/') ? devicePath : base::JoinPath({vmDir, devicePath});
}

std::unexpected<Error> refusal(const std::string& devicePath, std::string_view why) {
  return Fail("device path {} is refused: {}", base::Quote(devicePath), why);
}

// The rules for a file found at its real path real (st: what it is, when
// known); judged names the file for vm.diskRoots.
Result<> checkFile(const std::string& devicePath, const std::optional<std::string>& real,
                   const struct stat* st, const std::string& judged, const PathRules& rules) {
  if (real) {
    const std::string root = resolveOrName(rules.WorkDirRoot);
    if (!rules.WorkDirRoot.empty() && inside(*real, root)) {
      return refusal(devicePath,
                     fmt::format("{} is inside the agent's work directory {}", *real, root));
    }
    if (st != nullptr && !rules.BaseImagePath.empty() && isFileAt(*st, rules.BaseImagePath)) {
      return refusal(devicePath, fmt::format("{} is the base image", *real));
    }
    if (st != nullptr && !rules.ConfigPath.empty() && isFileAt(*st, rules.ConfigPath)) {
      return refusal(devicePath, fmt::format("{} is the agent's configuration file", *real));
    }
  }
  if (rules.DiskRoots.empty()) return {};
  for (const std::string& root : rules.DiskRoots) {
    if (inside(judged, resolveOrName(root)) ||
        inside(judged, fs::path(root).lexically_normal().string())) {
      return {};
    }
  }
  return refusal(devicePath, fmt::format("{} is under none of vm.diskRoots", judged));
}

// What a file of mode is, for a refusal.
std::string_view kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

}  // namespace

Result<> CheckDevicePath(const std::string& vmDir, const std::string& devicePath,
                         const PathRules& rules) {
  if (devicePath.empty()) return {};
  const std::string named = namedFrom(vmDir, devicePath);
  const std::optional<std::string> real = resolve(named);
  struct stat st {};
  const bool known = real && ::stat(real->c_str(), &st) == 0;
  return checkFile(devicePath, real, known ? &st : nullptr, real ? *real : resolveOrName(named),
                   rules);
}

Result<base::UniqueFd> OpenDevice(const std::string& vmDir, const std::string& devicePath,
                                  const PathRules& rules) {
  if (devicePath.empty()) return refusal(devicePath, "it names no file");
  const std::string named = namedFrom(vmDir, devicePath);
  // Non-blocking, so that opening a FIFO or a terminal cannot hang the pass;
  // the mode is set back once the file has passed.
  base::UniqueFd fd(::open(named.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    return Fail("device path {} cannot be opened: {}", base::Quote(devicePath),
                std::generic_category().message(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError(errno, "stat {}", base::Quote(devicePath));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    return refusal(devicePath,
                   fmt::format("it is {}, not a disk image or a block device", kindOf(st.st_mode)));
  }
  // Where the opened file is, as the kernel has it.
  const std::optional<std::string> real = resolve(fmt::format("/proc/self/fd/{}", fd.get()));
  if (!real) return SysError(errno, "resolve the opened {}", base::Quote(devicePath));
  if (Result<> ok = checkFile(devicePath, real, &st, *real, rules); !ok) {
    return std::unexpected(ok.error());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return SysError(errno, "set {} blocking", base::Quote(devicePath));
  }
  return fd;
}

}  // namespace compute::attachment
