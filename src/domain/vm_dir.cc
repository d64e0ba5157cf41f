/*
 * Builds the names kept in one VM's directory by plain string work. For checks the owner ID and
 * fixes the cleaned directory path, and each accessor then appends its name to that path through
 * in. CheckSocketPaths is a separate step that For does not run, so a VMDir can exist whose
 * sockets would not fit.
 */
#include "domain/vm_dir.h"

#include "base/ids.h"
#include "base/path.h"

namespace compute::domain {

std::string UnitName(std::string_view ownerID) {
  std::string name(kUnitPrefix);
  name += ownerID;
  return name;
}

Result<VMDir> VMDir::For(std::string_view workDirRoot, std::string_view ownerID) {
  // Checked before joining, because cleaning would resolve an ID such as ".." and move the
  // directory out of the root.
  if (Result<> ok = base::CheckID(ownerID); !ok) return std::unexpected(ok.error());
  return VMDir(base::JoinPath({workDirRoot, ownerID}));
}

Result<> VMDir::CheckSocketPaths() const {
  // The monitor socket comes first, so when both are too long the error names that one.
  for (const std::string& socket : {MonitorSocket(), QMPSocket()}) {
    if (socket.size() > kMaxSocketPath) {
      return Fail(
          "owner ID too long: socket path {} is {} bytes, longer than the {} a Unix socket allows",
          socket, socket.size(), kMaxSocketPath);
    }
  }
  return {};
}

// The path is clean and ends in the owner ID, so joining a plain name is
// appending it: the same text whether a caller cleans it again or not.
std::string VMDir::in(std::string_view name) const {
  std::string path = path_;
  path += '/';
  path += name;
  return path;
}

std::string VMDir::Disk() const { return in("disk.qcow2"); }
std::string VMDir::SeedDir() const { return in("cloudinit"); }
std::string VMDir::SeedImage() const { return in("cloudinit.iso"); }
// Repeats SeedDir's name, so the two must change together.
std::string VMDir::UserData() const { return in("cloudinit/user-data"); }
std::string VMDir::MetaData() const { return in("cloudinit/meta-data"); }
std::string VMDir::QMPSocket() const { return in(kQMPSocketName); }
std::string VMDir::MonitorSocket() const { return in("monitor.sock"); }
std::string VMDir::PowerDownCommands() const { return in(kPowerDownCommandsName); }
std::string VMDir::ConsoleLog() const { return in("console.log"); }
std::string VMDir::StderrLog() const { return in("stderr.log"); }

}  // namespace compute::domain
