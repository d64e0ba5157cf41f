// Test support: a cgroup v2 tree of a user manager, made of plain files in a
// temp dir, for code that reads the VMs' accounting.
#pragma once

#include <cstdint>
#include <string>

namespace compute::testsupport {

// The agent's own cgroup file and the cgroup root, as the agent runs under
// user@1000.service.
struct FakeCgroups {
  std::string selfFile = {};
  std::string root = {};
};

// Writes <dir>/self-cgroup, naming the agent's unit under user@1000.service,
// and makes <dir>/cgroup the root.
FakeCgroups MakeUserManagerCgroups(const std::string& dir);

// Writes the cpu.stat (usage_usec) and memory.current of the owner's unit.
void WriteVMCgroup(const FakeCgroups& cgroups, const std::string& ownerID, uint64_t usageUsec,
                   uint64_t memoryBytes);

}  // namespace compute::testsupport
