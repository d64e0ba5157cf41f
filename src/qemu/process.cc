#include "qemu/process.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "qemu/cloudinit.h"
#include "qemu/internal.h"
#include "qemu/ports.h"
#include "qmp/client.h"
#include "qmp/socket.h"

namespace compute::qemu {
namespace {

using namespace std::chrono_literals;

constexpr auto kQmpTryTimeout = 1s;
constexpr auto kQmpTryPause = 200ms;

bool statOK(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// n * 100 in decimal, exact for every 64-bit n.
std::string timesHundred(int64_t n) {
  if (n == 0) return "0";
  return std::to_string(n) + "00";
}

// n + 256 in decimal, exact for every 64-bit n.
std::string plus256(int64_t n) {
  if (n > std::numeric_limits<int64_t>::max() - 256) {
    return std::to_string(static_cast<uint64_t>(n) + 256);
  }
  return std::to_string(n + 256);
}

// Whether a QEMU of this owner may still hold its disk: the unit is active (only
// systemctl's exit status 0 counts), or something accepts connections on its
// QMP socket (a socket left by a QEMU that died refuses them).
Result<> checkNotRunning(const std::string& ownerID, const domain::VMDir& dir) {
  const std::string unit = UnitName(ownerID);
  const std::vector<std::string> isActive = {"systemctl", "--user", "is-active", unit};
  if (base::RunResult run = base::RunProgram(isActive); !run.error) {
    return Fail("vm {} is still running: unit {} is active; its disk is left alone", ownerID, unit);
  }
  const std::string socket = dir.QMPSocket();
  if (!statOK(socket)) return {};
  Result<base::UniqueFd> conn =
      qmp::DialUnix(socket, std::chrono::steady_clock::now() + kQmpTryTimeout);
  // A full backlog means a live listener too busy to take us now.
  if (conn || conn.error().code() == EAGAIN) {
    return Fail("vm {} is still running: {} answers; its disk is left alone", ownerID, socket);
  }
  return {};
}

// CleanupVMDirectory once the owner ID has passed the rule.
void removeVMDir(const domain::VMDir& vmDir) {
  const std::string& dir = vmDir.Path();
  if (!statOK(dir)) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    base::LogWarn("cleanup vm dir", {{"dir", dir}, {"err", ec.message()}});
  } else {
    base::LogInfo("vm dir cleaned", {{"dir", dir}});
  }
}

// One try of waitForVMRunning.
Result<> queryRunning(const std::string& socket, base::Clock& clock) {
  if (struct stat st{}; ::stat(socket.c_str(), &st) != 0) {
    return Wrap(SysError(errno, "stat {}", socket).error(), "qmp socket not ready");
  }
  qmp::Client client = qmp::NewClient(socket, kQmpTryTimeout, clock);
  if (Result<> connected = client.Connect(); !connected) {
    return Wrap(connected.error(), "qmp connect");
  }
  Result<std::string> status = client.QueryStatus();
  client.Close();
  if (!status) return std::unexpected(status.error());
  if (*status == "running") return {};
  return Fail("vm status {}", base::Quote(*status));
}

}  // namespace

std::string UnitName(std::string_view ownerID) {
  std::string name(kUnitPrefix);
  name += ownerID;
  return name;
}

std::vector<std::string> BuildSystemdRunCommand(const domain::VMDir& dir, const BuildArgs& a) {
  const std::string unit = UnitName(a.VM.OwnerID);
  return {
      "systemd-run",
      "--user",
      "--unit=" + unit,
      "--slice=vm.slice",
      "--property=Description=QEMU VM " + unit,
      "--property=Type=simple",
      "--property=KillMode=control-group",
      "--property=CPUAccounting=yes",
      "--property=MemoryAccounting=yes",
      "--property=CPUQuota=" + timesHundred(a.VM.Spec.CPUCores) + "%",
      "--property=MemoryMax=" + plus256(a.VM.Spec.MemoryMb) + "M",
      "--property=WorkingDirectory=" + dir.Path(),
      "--property=StandardOutput=journal",
      "--property=StandardError=journal",
      std::string(kQemuBinary),
      "-enable-kvm",
      "-cpu",
      "host",
      "-m",
      std::to_string(a.VM.Spec.MemoryMb),
      "-smp",
      std::to_string(a.VM.Spec.CPUCores),
      "-name",
      unit,
      "-drive",
      "if=virtio,file=" + a.DiskPath + ",format=qcow2,cache=none,aio=io_uring,discard=unmap",
      "-drive",
      "if=virtio,media=cdrom,readonly=on,file=" + a.CloudInitISO,
      "-netdev",
      "user,id=net0,hostfwd=tcp::" + std::to_string(a.SSHPort) + "-:22",
      "-device",
      "virtio-net-pci,netdev=net0",
      "-monitor",
      "unix:" + dir.MonitorSocket() + ",server,nowait",
      "-qmp",
      "unix:" + dir.QMPSocket() + ",server,nowait",
      "-serial",
      "file:" + dir.ConsoleLog(),
      "-display",
      "none",
  };
}

Result<std::string> CreateVMDisk(const domain::VMDir& dir, const std::string& baseImagePath) {
  const std::string disk = dir.Disk();
  if (Result<> made = base::MkdirAll(dir.Path(), 0755); !made) {
    return Wrap(made.error(), "mkdir vm dir");
  }
  const std::vector<std::string> argv = {"qemu-img", "create", "-f",          "qcow2", "-F",
                                         "qcow2",    "-b",     baseImagePath, disk,    "5G"};
  base::RunResult run = base::RunProgram(argv);
  if (run.error) return base::ChildError("qemu-img create", run);
  base::LogInfo("overlay disk created", {{"path", disk}});
  return disk;
}

Result<> waitForVMRunning(const domain::VMDir& dir, std::chrono::milliseconds timeout,
                          base::Clock& clock) {
  const std::string socket = dir.QMPSocket();
  const base::TimePoint deadline = clock.Now() + timeout;
  for (;;) {
    Result<> tried = queryRunning(socket, clock);
    if (tried) return {};
    if (clock.Now() > deadline) return tried;
    clock.Sleep(kQmpTryPause);
  }
}

Result<domain::ComputeVM> StartVM(const domain::ComputeVM& vm, const std::string& baseImagePath,
                                  const std::string& workDirRoot, base::Clock& clock) {
  Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot, vm.OwnerID);
  if (!dir) return std::unexpected(dir.error());
  // The login and the hash land unescaped in a document the guest runs as root.
  if (Result<> ok = CheckLogin(vm.Spec.Login); !ok) return std::unexpected(ok.error());
  if (Result<> ok = CheckPassword(vm.Spec.Password); !ok) return std::unexpected(ok.error());
  Result<int> port = FindAvailablePort();
  if (!port) return std::unexpected(port.error());
  if (Result<> ok = checkNotRunning(vm.OwnerID, *dir); !ok) return std::unexpected(ok.error());

  Result<std::string> disk = CreateVMDisk(*dir, baseImagePath);
  if (!disk) return std::unexpected(disk.error());
  Result<std::string> iso = CreateCloudInitISO(vm, *dir);
  if (!iso) return std::unexpected(iso.error());
  const std::vector<std::string> argv = BuildSystemdRunCommand(*dir, {
                                                                         .VM = vm,
                                                                         .DiskPath = *disk,
                                                                         .SSHPort = *port,
                                                                         .CloudInitISO = *iso,
                                                                     });

  base::LogInfo("vm start", {{"ownerId", vm.OwnerID}, {"port", *port}});
  base::RunResult run = base::RunProgram(argv);
  if (run.error) return base::ChildError("systemd-run", run);

  if (Result<> up = waitForVMRunning(*dir, kStartTimeout, clock); !up) {
    base::LogError("vm not reported running via qmp; tearing down for retry",
                   {{"ownerId", vm.OwnerID}, {"err", up.error()}});
    StopVM(vm.OwnerID, workDirRoot);
    return Wrap(up.error(), "vm not running");
  }
  domain::ComputeVM started = vm;
  started.Status.Port = *port;
  started.Status.Phase = domain::kPhaseDone;
  return started;
}

void StopVM(const std::string& ownerID, const std::string& workDirRoot) {
  Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot, ownerID);
  if (!dir) {
    base::LogWarn("vm stop refused", {{"ownerId", ownerID}, {"err", dir.error()}});
    return;
  }
  const std::string unit = UnitName(ownerID);
  const std::string monitor = dir->MonitorSocket();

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

  removeVMDir(*dir);
}

void CleanupVMDirectory(const std::string& ownerID, const std::string& workDirRoot) {
  Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot, ownerID);
  if (!dir) {
    base::LogWarn("vm dir cleanup refused", {{"ownerId", ownerID}, {"err", dir.error()}});
    return;
  }
  removeVMDir(*dir);
}

}  // namespace compute::qemu
