// VM processes: stopping a VM's QEMU and service unit, and removing its directory.
#pragma once

#include <string>
#include <string_view>

namespace compute::qemu {

// Prefix of a VM's service unit name ("vm-" + owner ID).
inline constexpr std::string_view kUnitPrefix = "vm-";

// "vm-" followed by ownerID.
std::string UnitName(std::string_view ownerID);

// The VM directory: workDirRoot joined with ownerID.
std::string VMDir(std::string_view workDirRoot, std::string_view ownerID);

// Best effort, each failed step logged and the next one run: quits QEMU
// through its human monitor (when the socket is there), stops the unit
// (kill request when that fails), clears a failed unit so that its name can
// be used again, and removes the VM directory. An owner ID that breaks the
// identifier rule is logged and nothing else happens.
void StopVM(const std::string& ownerID, const std::string& workDirRoot);

// Removes the VM directory with everything in it, if it exists. An owner ID
// that breaks the identifier rule is logged and nothing is removed.
void CleanupVMDirectory(const std::string& ownerID, const std::string& workDirRoot);

}  // namespace compute::qemu
