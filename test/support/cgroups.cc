/*
 * Builds cgroup files as plain text under the caller's directory: first the agent's own entry and
 * the slice directory, then one unit directory per VM, whose figures a repeated call replaces.
 */
#include "support/cgroups.h"

#include <filesystem>

#include "support/files.h"

namespace compute::testsupport {
namespace {

constexpr const char* kManager = "/user.slice/user-1000.slice/user@1000.service";

}  // namespace

FakeCgroups MakeUserManagerCgroups(const std::string& dir) {
  FakeCgroups c{.selfFile = dir + "/self-cgroup", .root = dir + "/cgroup"};
  // In cgroup v2 a process has a single entry, "0::" and then its path relative to the cgroup
  // root.
  WriteFile(c.selfFile, std::string("0::") + kManager + "/app.slice/compute.service\n");
  std::filesystem::create_directories(c.root + kManager + "/vm.slice");
  return c;
}

void WriteVMCgroup(const FakeCgroups& cgroups, const std::string& ownerID, uint64_t usageUsec,
                   uint64_t memoryBytes) {
  const std::string unit = cgroups.root + kManager + "/vm.slice/vm-" + ownerID + ".service";
  std::filesystem::create_directories(unit);
  WriteFile(unit + "/cpu.stat",
            "usage_usec " + std::to_string(usageUsec) + "\nuser_usec 1\nsystem_usec 2\n");
  WriteFile(unit + "/memory.current", std::to_string(memoryBytes) + "\n");
}

}  // namespace compute::testsupport
