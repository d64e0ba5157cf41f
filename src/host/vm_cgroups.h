// Where the VMs' units keep their accounting: the cgroup v2 tree of the user
// manager the agent runs under, in which each VM's unit sits in the VM slice.
// Only reads files: no program runs, nothing is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace compute::host {

// The VM slice of one user manager, found once; then read per VM.
class VMCgroups {
 public:
  static constexpr std::string_view kSelfCgroupFile = "/proc/self/cgroup";
  static constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

  // From the agent's own cgroup as selfCgroupFile lists it (the v2 line
  // "0::/..."): the path up to and including the manager's unit
  // user@<uid>.service, under root, with the VM slice appended. Fails when
  // the file cannot be read, has no v2 line, or the path names no user
  // manager (the agent runs under none).
  static Result<VMCgroups> Find(const std::string& selfCgroupFile, const std::string& root);

  // <root>/<path of the manager>/vm.slice
  const std::string& Slice() const { return slice_; }

  // The CPU time the owner's unit has used (usage_usec of its cpu.stat), and
  // the memory it uses now (its memory.current) in bytes. nullopt when the
  // owner ID breaks the identifier rule or the file cannot be read or parsed:
  // a unit that is gone has no accounting.
  std::optional<std::chrono::microseconds> CPUUsed(std::string_view ownerID) const;
  std::optional<uint64_t> MemoryUsed(std::string_view ownerID) const;

 private:
  explicit VMCgroups(std::string slice) : slice_(std::move(slice)) {}
  // <slice>/vm-<ownerID>.service/<file>, or nullopt for an ID that could
  // climb out of the slice.
  std::optional<std::string> fileOf(std::string_view ownerID, std::string_view file) const;

  std::string slice_;
};

// The path of the user manager's cgroup in the content of /proc/<pid>/cgroup,
// as "/user.slice/user-1000.slice/user@1000.service"; nullopt without a v2
// line or without such a component.
std::optional<std::string> UserManagerCgroup(std::string_view selfCgroup);

// The value of the line "usage_usec <n>" of a cpu.stat, or nullopt.
std::optional<uint64_t> UsageUsec(std::string_view cpuStat);

}  // namespace compute::host
