#include "attachment/device_path.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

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

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Result<> CheckDevicePath(const std::string& vmDir, const std::string& devicePath,
                         const PathRules& rules) {
  if (devicePath.empty()) return {};
  const std::string named =
      devicePath.starts_with('/') ? devicePath : base::JoinPath({vmDir, devicePath});
  const std::optional<std::string> real = resolve(named);
  auto refused = [&](std::string_view why) {
    return Fail("device path {} is refused: {}", base::Quote(devicePath), why);
  };
  if (real) {
    const std::string root = resolveOrName(rules.WorkDirRoot);
    if (!rules.WorkDirRoot.empty() && inside(*real, root)) {
      return refused(fmt::format("{} is inside the agent's work directory {}", *real, root));
    }
    if (!rules.BaseImagePath.empty() && sameFile(*real, rules.BaseImagePath)) {
      return refused(fmt::format("{} is the base image", *real));
    }
    if (!rules.ConfigPath.empty() && sameFile(*real, rules.ConfigPath)) {
      return refused(fmt::format("{} is the agent's configuration file", *real));
    }
  }
  if (rules.DiskRoots.empty()) return {};
  const std::string judged = real ? *real : resolveOrName(named);
  for (const std::string& root : rules.DiskRoots) {
    if (inside(judged, resolveOrName(root)) ||
        inside(judged, fs::path(root).lexically_normal().string())) {
      return {};
    }
  }
  return refused(fmt::format("{} is under none of vm.diskRoots", judged));
}

}  // namespace compute::attachment
