// The layout of one VM's directory: the one place that names the files and
// sockets the agent and QEMU keep there.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace compute::domain {

// The slice of the account's service manager that every VM's unit runs in.
inline constexpr std::string_view kVMSlice = "vm.slice";

// Prefix of a VM's service unit name.
inline constexpr std::string_view kUnitPrefix = "vm-";

// Names inside the VM directory that a unit's command line uses as they are.
inline constexpr std::string_view kQMPSocketName = "qmp.sock";
inline constexpr std::string_view kPowerDownCommandsName = "power-down.qmp";

// The name of the owner's service unit: "vm-" followed by ownerID.
std::string UnitName(std::string_view ownerID);

// The directory of one VM, made once, after its owner ID passed the identifier
// rule. Only names paths; nothing here touches the file system.
class VMDir {
 public:
  // workDirRoot joined with ownerID and cleaned (a relative root stays
  // relative). Fails with base::CheckID's error, unchanged.
  static Result<VMDir> For(std::string_view workDirRoot, std::string_view ownerID);

  // The longest path a Unix socket address holds (sun_path without its NUL).
  static constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

  // Fails when a socket QEMU makes here would not fit a Unix socket address:
  // QEMU could not listen on it and nothing could connect to it.
  Result<> CheckSocketPaths() const;

  const std::string& Path() const { return path_; }
  std::string Disk() const;           // <dir>/disk.qcow2, the overlay disk
  std::string SeedDir() const;        // <dir>/cloudinit, the seed documents
  std::string SeedImage() const;      // <dir>/cloudinit.iso
  std::string UserData() const;       // <dir>/cloudinit/user-data
  std::string MetaData() const;       // <dir>/cloudinit/meta-data
  std::string QMPSocket() const;      // <dir>/qmp.sock
  std::string MonitorSocket() const;  // <dir>/monitor.sock, the human monitor
  std::string ConsoleLog() const;     // <dir>/console.log, the serial console
  std::string StderrLog() const;      // <dir>/stderr.log, what QEMU writes to stderr
  // <dir>/power-down.qmp, what the unit's stop sends to QMP
  std::string PowerDownCommands() const;

 private:
  explicit VMDir(std::string path) : path_(std::move(path)) {}
  std::string in(std::string_view name) const;

  std::string path_;
};

}  // namespace compute::domain
