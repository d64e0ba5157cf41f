/*
 * Reads the CPU time and memory of a VM's unit from cgroup files. Find takes the text of the
 * agent's own cgroup file, cuts its path after the user manager's component and builds the slice
 * path from that. CPUUsed and MemoryUsed then derive a file path per owner through fileOf and read
 * the file anew on each call, so the slice path is all that is kept between calls. Find reports a
 * failure as an error, while the two readers answer nullopt.
 */
#include "host/vm_cgroups.h"

#include <charconv>

#include "base/file.h"
#include "base/ids.h"
#include "base/path.h"
#include "domain/vm_dir.h"

namespace compute::host {
namespace {

// The whole text as an unsigned decimal number, a final line break allowed.
std::optional<uint64_t> parseCount(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so "12 3" ends at the space and is
  // refused. A minus sign is not accepted for an unsigned type, and a value beyond 64 bits sets
  // ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// The lines of text, without their line breaks, one at a time.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a further line break nl is npos and substr takes the rest, so an unterminated last
    // line is visited too. The callback returns false to stop the walk.
    if (!each(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::optional<std::string> UserManagerCgroup(std::string_view selfCgroup) {
  std::optional<std::string> found;
  forEachLine(selfCgroup, [&](std::string_view line) {
    // Only the unified hierarchy's line: a hybrid host lists v1 ones as well.
    if (!line.starts_with("0::/")) return true;
    // Drops "0::" but keeps the leading slash, which the loop steps over by starting at index 1.
    const std::string_view path = line.substr(3);
    for (size_t end = 0; end != std::string_view::npos;) {
      const size_t begin = end + 1;
      end = path.find('/', begin);
      const std::string_view part =
          path.substr(begin, end == std::string_view::npos ? end : end - begin);
      if (part.starts_with("user@") && part.ends_with(".service")) {
        found = std::string(path.substr(0, begin + part.size()));
        break;
      }
    }
    return false;
  });
  return found;
}

std::optional<uint64_t> UsageUsec(std::string_view cpuStat) {
  std::optional<uint64_t> usage;
  forEachLine(cpuStat, [&](std::string_view line) {
    constexpr std::string_view kKey = "usage_usec ";
    if (!line.starts_with(kKey)) return true;
    // A malformed number on this line gives nullopt; later lines are not tried.
    usage = parseCount(line.substr(kKey.size()));
    return false;
  });
  return usage;
}

Result<VMCgroups> VMCgroups::Find(const std::string& selfCgroupFile, const std::string& root) {
  Result<std::string> self = base::ReadFile(selfCgroupFile);
  if (!self) return Wrap(self.error(), "find vm cgroups");
  std::optional<std::string> manager = UserManagerCgroup(*self);
  if (!manager) {
    return Fail("find vm cgroups: {} names no user manager (user@<uid>.service)", selfCgroupFile);
  }
  return VMCgroups(base::JoinPath({root, *manager, domain::kVMSlice}));
}

std::optional<std::string> VMCgroups::fileOf(std::string_view ownerID,
                                             std::string_view file) const {
  if (!base::CheckID(ownerID)) return std::nullopt;
  return base::JoinPath({slice_, domain::UnitName(ownerID) + ".service", file});
}

std::optional<std::chrono::microseconds> VMCgroups::CPUUsed(std::string_view ownerID) const {
  const std::optional<std::string> path = fileOf(ownerID, "cpu.stat");
  if (!path) return std::nullopt;
  Result<std::string> text = base::ReadFile(*path);
  if (!text) return std::nullopt;
  const std::optional<uint64_t> usec = UsageUsec(*text);
  if (!usec) return std::nullopt;
  return std::chrono::microseconds(static_cast<int64_t>(*usec));
}

std::optional<uint64_t> VMCgroups::MemoryUsed(std::string_view ownerID) const {
  const std::optional<std::string> path = fileOf(ownerID, "memory.current");
  if (!path) return std::nullopt;
  Result<std::string> text = base::ReadFile(*path);
  if (!text) return std::nullopt;
  return parseCount(*text);
}

}  // namespace compute::host
