#include "qemu/process.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "base/path.h"
#include "base/subprocess.h"

namespace compute::qemu {
namespace {

bool statOK(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string UnitName(std::string_view ownerID) {
  std::string name(kUnitPrefix);
  name += ownerID;
  return name;
}

std::string VMDir(std::string_view workDirRoot, std::string_view ownerID) {
  return base::JoinPath({workDirRoot, ownerID});
}

void StopVM(const std::string& ownerID, const std::string& workDirRoot) {
  if (Result<> ok = base::CheckID(ownerID); !ok) {
    base::LogWarn("vm stop refused", {{"ownerId", ownerID}, {"err", ok.error()}});
    return;
  }
  const std::string unit = UnitName(ownerID);
  const std::string dir = VMDir(workDirRoot, ownerID);
  const std::string monitor = base::JoinPath({dir, "monitor.sock"});

  if (statOK(monitor)) {
    const std::vector<std::string> argv = {"socat", "-", "UNIX-CONNECT:" + monitor};
    base::RunResult run = base::RunProgram(argv, "quit\n");
    if (run.error) {
      base::LogWarn(
          "vm monitor quit failed",
          {{"ownerId", ownerID}, {"err", *run.error}, {"out", base::TrimSpace(run.output)}});
    } else {
      base::LogInfo("vm stopped via monitor", {{"ownerId", ownerID}});
    }
  }

  const std::vector<std::string> stop = {"systemctl", "--user", "stop", unit};
  base::RunResult stopped = base::RunProgram(stop);
  if (stopped.error) {
    base::LogWarn(
        "systemctl stop failed",
        {{"unit", unit}, {"err", *stopped.error}, {"out", base::TrimSpace(stopped.output)}});
    const std::vector<std::string> kill = {"systemctl", "--user", "kill", unit};
    (void)base::RunProgram(kill);
  } else {
    base::LogInfo("vm stopped via systemd", {{"unit", unit}});
  }
  // A unit whose command ended non-zero stays failed and keeps its name taken,
  // which would make every later start of this VM fail.
  const std::vector<std::string> resetFailed = {"systemctl", "--user", "reset-failed", unit};
  (void)base::RunProgram(resetFailed);

  CleanupVMDirectory(ownerID, workDirRoot);
}

void CleanupVMDirectory(const std::string& ownerID, const std::string& workDirRoot) {
  if (Result<> ok = base::CheckID(ownerID); !ok) {
    base::LogWarn("vm dir cleanup refused", {{"ownerId", ownerID}, {"err", ok.error()}});
    return;
  }
  const std::string dir = VMDir(workDirRoot, ownerID);
  if (!statOK(dir)) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    base::LogWarn("cleanup vm dir", {{"dir", dir}, {"err", ec.message()}});
  } else {
    base::LogInfo("vm dir cleaned", {{"dir", dir}});
  }
}

}  // namespace compute::qemu
