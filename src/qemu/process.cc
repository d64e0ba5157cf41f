#include "qemu/process.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/dir_watch.h"
#include "base/file.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/path.h"
#include "base/pidfd.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "domain/disk.h"
#include "qemu/cloudinit.h"
#include "qemu/internal.h"
#include "qemu/ports.h"
#include "qemu/usernet.h"
#include "qmp/client.h"
#include "qmp/reply.h"
#include "qmp/socket.h"

namespace compute::qemu {
namespace {

using namespace std::chrono_literals;

constexpr auto kQmpTryTimeout = 1s;
constexpr auto kQmpTryPause = 200ms;
// QEMU binds its socket a moment before it listens on it: a try woken by the
// bind may find it refusing, and no event tells when it listens.
constexpr auto kQmpListenPause = 10ms;
// Reading the forward of a running VM: the attachment loop may hold the
// socket for a few seconds.
constexpr auto kAdoptTimeout = 10s;
// Reaching QMP to ask for a power-down, for the same reason.
constexpr auto kPowerDownQmpTimeout = 10s;
// How long a QEMU that took the monitor's quit has to end.
constexpr auto kQuitWait = 5s;
// What a unit's stop needs beyond the power-down wait: reaching QMP first,
// and ending QEMU after (SIGTERM ends it at once).
constexpr auto kUnitStopRoom = 15s;
// What of a failed start's console is logged before the teardown.
constexpr size_t kConsoleTailLines = 20;
constexpr size_t kConsoleTailBytes = 4096;
// What of QEMU's stderr a start that found it ended quotes.
constexpr size_t kStderrTailLines = 5;
constexpr size_t kStderrTailBytes = 1024;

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

// The chardev QEMU writes the console through when it appends.
constexpr std::string_view kConsoleChardev = "console0";

// A failed unit keeps its name taken: the new start would be refused.
void clearFailedUnit(const std::string& ownerID) {
  const std::string unit = domain::UnitName(ownerID);
  (void)base::RunUserUnit("reset-failed", unit);
  base::LogInfo("failed vm unit cleared", {{"unit", unit}});
}

// Takes over a VM that runs without a record: its SSH port is the one its
// QEMU forwards, and nothing of it is touched.
Result<domain::ComputeVM> adopt(const domain::ComputeVM& vm, const domain::VMDir& dir,
                                const std::string& seen, base::Clock& clock) {
  auto fail = [&](const Error& cause) {
    return Wrap(cause, "vm {} runs ({}) but cannot be adopted; it is left alone", vm.OwnerID, seen);
  };
  qmp::Client client = qmp::NewClient(dir.QMPSocket(), kAdoptTimeout, clock);
  if (Result<> ok = client.Connect(); !ok) return fail(Wrap(ok.error(), "qmp connect").error());
  Result<std::string> usernet = client.HumanMonitor("info usernet");
  client.Close();
  if (!usernet) return fail(usernet.error());
  Result<int64_t> port = HostPortForSSH(*usernet);
  if (!port) return fail(port.error());
  base::LogInfo("vm adopted", {{"ownerId", vm.OwnerID}, {"port", *port}, {"seen", seen}});
  domain::ComputeVM adopted = vm;
  adopted.Status.Port = *port;
  adopted.Status.Phase = domain::kPhaseDone;
  return adopted;
}

// The overlay of a VM that ran before: its data is the guest's, so it is
// started on as it is, once qemu-img has read it as a qcow2 image.
Result<std::string> reuseDisk(const domain::VMDir& dir) {
  const std::string disk = dir.Disk();
  const std::vector<std::string> argv = {"qemu-img", "info", "-f", "qcow2", disk};
  base::RunResult run = base::RunProgram(argv);
  if (run.error) return base::ChildError("qemu-img info", run);
  base::LogInfo("overlay disk reused", {{"path", disk}});
  return disk;
}

// Whether systemctl stop failed because the manager has no such unit: its
// exit status 5, with the manager's own words for it.
bool unitNotLoaded(const base::RunResult& run) {
  return run.error && run.error->message() == "exit status 5" &&
         run.output.find(" not loaded.") != std::string::npos;
}

// The unit of a QEMU that has ended, still held by the manager: its stop
// returns once the manager has settled it, and a unit left failed is cleared.
void settleEndedUnit(const std::string& ownerID) {
  const std::string unit = domain::UnitName(ownerID);
  base::RunResult stopped = base::RunUserUnit("stop", unit, kUnitStopRoom);
  (void)base::RunUserUnit("reset-failed", unit);
  if (stopped.error && !unitNotLoaded(stopped)) {
    base::LogWarn(
        "systemctl stop failed",
        {{"unit", unit}, {"err", *stopped.error}, {"out", base::TrimSpace(stopped.output)}});
    return;
  }
  base::LogInfo("vm unit of an ended qemu settled", {{"unit", unit}});
}

// The guest's own power-down before the stop proper; every outcome only logged.
void powerDownFirst(const std::string& ownerID, const domain::VMDir& dir,
                    std::chrono::milliseconds limit, const base::Cancellation* hurry) {
  // No socket, no QEMU to ask: the stop finds nothing either.
  if (!base::Exists(dir.QMPSocket())) return;
  if (hurry != nullptr && hurry->Cancelled()) {
    base::LogInfo("vm power-down skipped; the agent is stopping", {{"ownerId", ownerID}});
    return;
  }
  Result<PowerDownEnd> end = PowerDown(dir.QMPSocket(), limit, hurry);
  if (!end) {
    base::LogWarn("vm power-down failed", {{"ownerId", ownerID}, {"err", end.error()}});
  } else if (*end == PowerDownEnd::kEnded) {
    base::LogInfo("vm powered down", {{"ownerId", ownerID}});
  } else if (*end == PowerDownEnd::kTimedOut) {
    base::LogWarn("vm did not power down in time",
                  {{"ownerId", ownerID}, {"timeout", base::FormatDuration(limit)}});
  } else if (*end == PowerDownEnd::kHurried) {
    base::LogInfo("vm power-down cut short; the agent is stopping", {{"ownerId", ownerID}});
  }
}

// Quits QEMU through its monitor and stops its unit, each failed step logged
// and the next one run; the VM directory stays.
// True when the service manager stopped the unit or had none of that name.
bool stopUnit(const std::string& ownerID, const domain::VMDir& dir,
              std::chrono::milliseconds powerDown = 0ms,
              const base::Cancellation* hurry = nullptr) {
  const std::string unit = domain::UnitName(ownerID);
  const std::string monitor = dir.MonitorSocket();
  if (powerDown > 0ms) powerDownFirst(ownerID, dir, powerDown, hurry);

  if (base::Exists(monitor)) {
    // socat only writes the quit: QEMU has taken it once it has ended.
    base::UniqueFd qemu;
    if (Result<pid_t> pid = base::SocketOwner(dir.QMPSocket()); pid) qemu = base::OpenPidFd(*pid);
    const std::vector<std::string> argv = {"socat", "-", "UNIX-CONNECT:" + monitor};
    base::RunResult run = base::RunProgram(argv, "quit\n");
    if (run.error) {
      base::LogWarn(
          "vm monitor quit failed",
          {{"ownerId", ownerID}, {"err", *run.error}, {"out", base::TrimSpace(run.output)}});
    } else if (qemu &&
               base::WaitProcessEnd(qemu.get(), std::chrono::steady_clock::now() + kQuitWait,
                                    nullptr) != base::ProcessWait::kEnded) {
      base::LogWarn("vm monitor quit failed",
                    {{"ownerId", ownerID},
                     {"err", fmt::format("qemu still runs {} after the quit",
                                         base::FormatDuration(kQuitWait))},
                     {"out", base::TrimSpace(run.output)}});
    } else {
      base::LogInfo("vm stopped via monitor", {{"ownerId", ownerID}});
    }
  }

  // A unit with a power-down of its own runs it when it is stopped while
  // QEMU still runs (the monitor's quit failed).
  base::RunResult stopped = base::RunUserUnit("stop", unit, powerDown + kUnitStopRoom);
  if (!stopped.error) {
    base::LogInfo("vm stopped via systemd", {{"unit", unit}});
  } else if (unitNotLoaded(stopped)) {
    // The manager unloads a unit whose command ended cleanly at once: after
    // the monitor's quit that is the normal end, and there is nothing to stop
    // or to clear.
    base::LogInfo("vm unit already gone", {{"unit", unit}});
    return true;
  } else {
    base::LogWarn(
        "systemctl stop failed",
        {{"unit", unit}, {"err", *stopped.error}, {"out", base::TrimSpace(stopped.output)}});
    (void)base::RunUserUnit("kill", unit);
  }
  const bool stoppedOK = !stopped.error;
  // A unit whose command ended non-zero stays failed and keeps its name taken,
  // which would make every later start of this VM fail.
  (void)base::RunUserUnit("reset-failed", unit);
  return stoppedOK;
}

// Removes the VM directory with everything in it, if it exists (a link, not
// what it points to); false when the directory is still there.
bool removeVMDir(const domain::VMDir& vmDir) {
  const std::string& dir = vmDir.Path();
  if (!base::Exists(dir)) return true;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    base::LogWarn("cleanup vm dir", {{"dir", dir}, {"err", ec.message()}});
    return false;
  }
  base::LogInfo("vm dir cleaned", {{"dir", dir}});
  return true;
}

// What the unit's own stop needs for a power-down: the commands in the VM
// directory, and socat's path, which is returned ("" with no power-down).
// Fails when the commands cannot be written.
Result<std::string> unitPowerDown(const std::string& ownerID, const domain::VMDir& dir,
                                  std::chrono::milliseconds limit) {
  if (limit <= 0ms) return std::string();
  const std::string socat = base::FindOnPath("socat");
  // The manager runs it without the agent's PATH, and reads its command line
  // as words with quotes, escapes and specifiers of its own.
  if (!base::PlainAbsolutePath(socat)) {
    base::LogWarn("vm unit stops without a power-down",
                  {{"ownerId", ownerID},
                   {"err", socat.empty() ? "socat not found on PATH"
                                         : "socat's path is not plain: " + socat}});
    return std::string();
  }
  if (Result<> w = base::WriteFile(dir.PowerDownCommands(), kPowerDownCommands, 0600); !w) {
    return Wrap(w.error(), "write power-down commands");
  }
  return socat;
}

// Whether the owner's QEMU has ended: the manager holds its unit failed or
// no more. How, with the last lines QEMU wrote to its stderr; nullopt while
// the unit is active, or when the manager cannot tell.
std::optional<std::string> unitEnded(const std::string& ownerID, const domain::VMDir& dir) {
  const std::string unit = domain::UnitName(ownerID);
  base::RunResult run = base::RunUserUnit("is-active", unit);
  if (!run.error) return std::nullopt;
  const std::string state(base::TrimSpace(run.output));
  if (state != "failed" && state != "inactive") return std::nullopt;
  std::string how = fmt::format("unit {} is {}", unit, state);
  Result<std::string> tail = base::ReadTail(dir.StderrLog(), kStderrTailLines, kStderrTailBytes);
  if (!tail) return how;
  std::string lines;
  for (std::string_view rest = *tail; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    lines += lines.empty() ? "" : " | ";
    lines += line;
  }
  if (!lines.empty()) how += ": " + lines;
  return how;
}

// The first step of a try of waitForVMRunning: QEMU has bound its socket.
Result<> socketReady(const std::string& socket) {
  if (struct stat st{}; ::stat(socket.c_str(), &st) != 0) {
    return Wrap(SysError(errno, "stat {}", socket).error(), "qmp socket not ready");
  }
  return {};
}

// The rest of a try of waitForVMRunning, once the socket is there.
Result<> queryRunning(const std::string& socket, base::Clock& clock, bool quiet) {
  qmp::Client client = qmp::NewClient(socket, kQmpTryTimeout, clock);
  if (quiet) client.QuietConnect();
  if (Result<> connected = client.Connect(); !connected) {
    return Wrap(connected.error(), "qmp connect");
  }
  Result<std::string> status = client.QueryStatus();
  client.Close();
  if (!status) return std::unexpected(status.error());
  if (*status == "running") return {};
  return Fail("vm status {}", base::Quote(*status));
}

// The unit options that confine a VM's QEMU to its own files: a user and
// mount namespace of its own (the user manager sets up the mount options only
// inside one) in which the system is read-only, the work directory root holds
// only this VM's directory, and the kernel's, the other users' and the
// agent's things are out of reach; then the limits on what the process may
// do. dir lies under c.WorkDirRoot; every path is plain.
std::vector<std::string> confinedUnitOptions(const domain::VMDir& dir, const Confinement& c,
                                             bool emulate) {
  std::vector<std::string> opts = {
      "--property=PrivateUsers=yes",
      "--property=ProtectSystem=strict",
      "--property=ProtectHome=yes",
      "--property=PrivateTmp=yes",
      "--property=PrivateDevices=yes",
      "--property=PrivateMounts=yes",
      "--property=ProtectKernelTunables=yes",
      "--property=ProtectKernelModules=yes",
      "--property=ProtectKernelLogs=yes",
      "--property=ProtectControlGroups=yes",
      "--property=ProtectClock=yes",
      "--property=ProtectHostname=yes",
      "--property=TemporaryFileSystem=" + base::CleanPath(c.WorkDirRoot) + ":ro",
      "--property=BindPaths=" + base::CleanPath(dir.Path()),
      "--property=BindReadOnlyPaths=" + base::CleanPath(c.BaseImagePath),
  };
  // KVM is the one device node a confined QEMU needs beyond the private /dev's.
  if (!emulate) opts.push_back(fmt::format("--property=BindPaths={}", kKVMDevice));
  if (!c.Hidden.empty()) {
    opts.push_back("--property=InaccessiblePaths=-" + base::CleanPath(c.Hidden));
  }
  for (const std::string& root : c.DiskRoots) {
    // The root directory, /dev (private already) and a directory that holds
    // what the VM needs cannot be closed.
    const std::string clean = base::CleanPath(root);
    if (clean == "/" || base::PathWithin(clean, "/dev") || base::PathWithin(c.WorkDirRoot, clean) ||
        base::PathWithin(c.BaseImagePath, clean)) {
      continue;
    }
    opts.push_back("--property=InaccessiblePaths=-" + clean);
  }
  opts.insert(opts.end(), {
                              "--property=NoNewPrivileges=yes",
                              "--property=RestrictSUIDSGID=yes",
                              "--property=RestrictRealtime=yes",
                              "--property=RestrictNamespaces=yes",
                              "--property=LockPersonality=yes",
                              "--property=SystemCallArchitectures=native",
                              "--property=SystemCallFilter=@system-service",
                              // QEMU installs its own filter (-sandbox).
                              "--property=SystemCallFilter=seccomp",
                              "--property=RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
                              "--property=CapabilityBoundingSet=",
                              "--property=UMask=0077",
                              // The code generator of an emulating QEMU maps
                              // its code twice (split-wx), never writable and
                              // executable at once.
                              "--property=MemoryDenyWriteExecute=yes",
                          });
  return opts;
}

}  // namespace

Result<PowerDownEnd> PowerDown(const std::string& qmpSocket, std::chrono::milliseconds limit,
                               const base::Cancellation* hurry) {
  qmp::Client client = qmp::NewClient(qmpSocket, kPowerDownQmpTimeout);
  if (Result<> ok = client.Connect(); !ok) {
    // A socket that QEMU left behind, or none: nothing runs to be asked.
    const int code = ok.error().code();
    if (code == ENOENT || code == ECONNREFUSED) return PowerDownEnd::kNotRunning;
    return Wrap(ok.error(), "qmp connect");
  }
  // Taken while QEMU serves this connection, so that the pid is its own.
  base::UniqueFd qemu;
  if (Result<pid_t> pid = client.PeerPid(); pid) qemu = base::OpenPidFd(*pid);
  Result<std::string> reply = client.ExecuteCommand(R"({"execute":"system_powerdown"})");
  if (!reply) return Wrap(reply.error(), "system_powerdown");
  if (qmp::ReadReply(*reply).Refused()) {
    return Fail("system_powerdown refused: {}", base::Excerpt(*reply));
  }
  const base::TimePoint deadline = std::chrono::steady_clock::now() + limit;
  if (qemu) {
    client.Close();
    switch (base::WaitProcessEnd(qemu.get(), deadline, hurry)) {
      case base::ProcessWait::kEnded:
        return PowerDownEnd::kEnded;
      case base::ProcessWait::kTimedOut:
        return PowerDownEnd::kTimedOut;
      case base::ProcessWait::kCancelled:
        return PowerDownEnd::kHurried;
    }
  }
  // QEMU ends the connection when it exits, which it does once the guest has
  // powered off; a guest without ACPI handling never does. Looked at in
  // slices, so that a hurry is seen.
  constexpr auto kSlice = 200ms;
  for (;;) {
    if (hurry != nullptr && hurry->Cancelled()) return PowerDownEnd::kHurried;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return PowerDownEnd::kTimedOut;
    Result<bool> ended = client.WaitHangUp(std::min<std::chrono::milliseconds>(left, kSlice));
    if (!ended) return Wrap(ended.error(), "waiting for qemu to end");
    if (*ended) return PowerDownEnd::kEnded;
  }
}

std::vector<std::string> BuildSystemdRunCommand(const domain::VMDir& dir, const BuildArgs& a) {
  const std::string unit = domain::UnitName(a.VM.OwnerID);
  std::vector<std::string> argv = {
      "systemd-run",
      "--user",
      "--unit=" + unit,
      "--slice=" + std::string(domain::kVMSlice),
      "--property=Description=QEMU VM " + unit,
      "--property=Type=simple",
      "--property=KillMode=control-group",
      "--property=CPUAccounting=yes",
      "--property=MemoryAccounting=yes",
      "--property=CPUQuota=" + timesHundred(a.VM.Spec.CPUCores) + "%",
      "--property=MemoryMax=" + plus256(a.VM.Spec.MemoryMb) + "M",
      "--property=WorkingDirectory=" + dir.Path(),
      "--property=StandardOutput=journal",
  };
  // QEMU's stderr in its directory, where a start that finds QEMU ended
  // reads why (the account may not read its journal); a path the manager
  // would read otherwise than as it is goes to the journal.
  const std::string stderrLog = dir.StderrLog();
  argv.push_back(base::PlainAbsolutePath(stderrLog)
                     ? "--property=StandardError=truncate:" + stderrLog
                     : "--property=StandardError=journal");
  if (a.Launch.PowerDownTimeout > 0ms && !a.Socat.empty()) {
    // socat sends the commands and, keeping its side open (shut-none), waits
    // for QEMU to close the connection, which it does as it exits once the
    // guest has powered off; it gives up at the limit. QEMU's replies and
    // events go to the journal. Names, not paths, in the unit's working
    // directory (the VM directory): nothing of the configuration lands in the
    // manager's command syntax. "-": its outcome never fails the stop.
    const int64_t ms = a.Launch.PowerDownTimeout.count();
    argv.push_back(fmt::format(
        "--property=ExecStop=-{} -t {}.{:03} OPEN:{},rdonly!!STDOUT UNIX-CONNECT:{},shut-none",
        a.Socat, ms / 1000, ms % 1000, domain::kPowerDownCommandsName, domain::kQMPSocketName));
    argv.push_back(fmt::format("--property=TimeoutStopSec={}ms",
                               (a.Launch.PowerDownTimeout + kUnitStopRoom).count()));
  }
  if (a.Launch.Confine.Strict) {
    std::vector<std::string> confined =
        confinedUnitOptions(dir, a.Launch.Confine, a.Launch.Emulate);
    argv.insert(argv.end(), confined.begin(), confined.end());
  }
  argv.push_back(std::string(kQemuBinary));
  if (a.Launch.Emulate) {
    argv.insert(argv.end(),
                {"-accel", a.Launch.Confine.Strict ? "tcg,split-wx=on" : "tcg", "-cpu", "max"});
  } else {
    argv.insert(argv.end(), {"-enable-kvm", "-cpu", "host"});
  }
  argv.insert(
      argv.end(),
      {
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
      });
  if (a.Launch.AppendConsole) {
    // "-serial file:" cannot ask for append mode; a chardev of its own can.
    auto serial = std::find(argv.begin(), argv.end(), "-serial");
    serial[1] = fmt::format("chardev:{}", kConsoleChardev);
    argv.insert(serial, {"-chardev", fmt::format("file,id={},path={},append=on", kConsoleChardev,
                                                 domain::OptionValue(dir.ConsoleLog()))});
  }
  if (a.Launch.Confine.Strict) argv.insert(argv.end(), {"-sandbox", std::string(kQemuSandbox)});
  return argv;
}

Result<std::string> CreateVMDisk(const domain::VMDir& dir, const std::string& baseImagePath) {
  const std::string disk = dir.Disk();
  // The parents are the work directory root's; the VM's own directory holds
  // its seed with the password hash, so it is the account's alone.
  if (Result<> made = base::MkdirAll(dir.Path(), 0755); !made) {
    return Wrap(made.error(), "mkdir vm dir");
  }
  if (::chmod(dir.Path().c_str(), kPrivateDirMode) != 0) {
    return Wrap(SysError(errno, "chmod {}", dir.Path()).error(), "mkdir vm dir");
  }
  const std::vector<std::string> argv = {"qemu-img", "create", "-f",          "qcow2", "-F",
                                         "qcow2",    "-b",     baseImagePath, disk,    "5G"};
  base::RunResult run = base::RunProgram(argv);
  if (run.error) return base::ChildError("qemu-img create", run);
  base::LogInfo("overlay disk created", {{"path", disk}});
  return disk;
}

Result<> waitForVMRunning(const domain::VMDir& dir, std::chrono::milliseconds timeout,
                          base::Clock& clock, const QemuEnded& ended) {
  const std::string socket = dir.QMPSocket();
  const base::TimePoint deadline = clock.Now() + timeout;
  // Set up before the first try, so that a socket bound right after a try
  // finds its event waiting. Without it, the pauses are plain.
  std::optional<base::DirWatch> watch;
  if (Result<base::DirWatch> w = base::DirWatch::For(dir.Path()); w) watch.emplace(std::move(*w));
  bool woken = false;  // the last pause ended by a new entry
  // Only the first try says "qmp connect": the rest would say it every pause.
  bool quiet = false;
  std::optional<base::TimePoint> askedEnded;  // when ended was last asked
  for (;;) {
    Result<> ready = socketReady(socket);
    Result<> tried = ready ? queryRunning(socket, clock, quiet) : ready;
    if (tried) return {};
    quiet = quiet || ready.has_value();
    const bool refused = tried.error().code() == ECONNREFUSED;
    // No QEMU listens (yet): one that has ended already never will.
    if (ended && (!ready || refused) &&
        (!askedEnded || clock.Now() - *askedEnded >= kQmpTryPause)) {
      askedEnded = clock.Now();
      if (std::optional<std::string> why = ended()) return Fail("qemu ended: {}", *why);
    }
    if (clock.Now() > deadline) return tried;
    if (woken && refused) {
      clock.Sleep(kQmpListenPause);
      woken = false;
    } else if ((ready && !refused) || !watch) {
      // A socket that takes connections tells nothing more until QEMU
      // answers: no event comes.
      clock.Sleep(kQmpTryPause);
      woken = false;
    } else {
      // No socket yet, or one left by an earlier QEMU, which the new one
      // replaces with a new entry when it binds.
      woken = clock.WaitReadable(watch->Fd(), kQmpTryPause);
      // A watch that cannot be read would wake every pause at once.
      if (woken && !watch->Drain()) watch.reset();
    }
  }
}

Result<domain::ComputeVM> StartVM(const domain::ComputeVM& vm, const std::string& baseImagePath,
                                  const std::string& workDirRoot, base::Clock& clock,
                                  const LaunchOptions& opts, const Before& before) {
  Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot, vm.OwnerID);
  if (!dir) return std::unexpected(dir.error());
  // QEMU could not listen on such sockets: every pass would make the
  // directory, wait for the QMP socket in vain and tear the unit down.
  if (Result<> fits = dir->CheckSocketPaths(); !fits) return std::unexpected(fits.error());
  // The login and the hash land unescaped in a document the guest runs as root.
  if (Result<> ok = CheckLogin(vm.Spec.Login); !ok) return std::unexpected(ok.error());
  if (Result<> ok = CheckPassword(vm.Spec.Password); !ok) return std::unexpected(ok.error());
  if (before.UnitLingers) settleEndedUnit(vm.OwnerID);
  if (before.UnitFailed) clearFailedUnit(vm.OwnerID);
  if (before.RunningSeen) return adopt(vm, *dir, *before.RunningSeen, clock);
  // Held until this start ends, so that a start beside it cannot pick it.
  Result<ClaimedPort> claim = ClaimAvailablePort();
  if (!claim) return std::unexpected(claim.error());
  const int port = claim->Port();

  // A disk that exists holds the guest's data: it is never made anew.
  Result<std::string> disk =
      base::Exists(dir->Disk()) ? reuseDisk(*dir) : CreateVMDisk(*dir, baseImagePath);
  if (!disk) return std::unexpected(disk.error());
  Result<std::string> iso = CreateCloudInitISO(vm, *dir);
  if (!iso) return std::unexpected(iso.error());
  Result<std::string> socat = unitPowerDown(vm.OwnerID, *dir, opts.PowerDownTimeout);
  if (!socat) return std::unexpected(socat.error());
  const std::vector<std::string> argv = BuildSystemdRunCommand(*dir, {
                                                                         .VM = vm,
                                                                         .DiskPath = *disk,
                                                                         .SSHPort = port,
                                                                         .CloudInitISO = *iso,
                                                                         .Socat = *socat,
                                                                         .Launch = opts,
                                                                     });
  // QEMU makes the console anew only once it runs: a start that fails before
  // that must not quote an earlier boot's console.
  if (::unlink(dir->ConsoleLog().c_str()) != 0 && errno != ENOENT) {
    return SysError(errno, "remove the earlier console {}", dir->ConsoleLog());
  }

  base::LogInfo("vm start", {{"ownerId", vm.OwnerID}, {"port", port}});
  base::RunResult run = base::RunProgram(argv);
  if (run.error) return base::ChildError("systemd-run", run);

  const QemuEnded ended = [&] { return unitEnded(vm.OwnerID, *dir); };
  if (Result<> up = waitForVMRunning(*dir, opts.StartTimeout, clock, ended); !up) {
    // The console says why; it holds this start's lines only.
    Result<std::string> console =
        base::ReadTail(dir->ConsoleLog(), kConsoleTailLines, kConsoleTailBytes);
    if (console && !console->empty()) {
      base::LogWarn("vm console before teardown", {{"ownerId", vm.OwnerID}, {"console", *console}});
    }
    base::LogError("vm not reported running via qmp; tearing down for retry",
                   {{"ownerId", vm.OwnerID}, {"err", up.error()}});
    // The directory stays: its disk is the guest's, and the next pass starts
    // the VM on it again.
    stopUnit(vm.OwnerID, *dir);
    return Wrap(up.error(), "vm not running");
  }
  domain::ComputeVM started = vm;
  started.Status.Port = port;
  started.Status.Phase = domain::kPhaseDone;
  return started;
}

bool StopVM(const std::string& ownerID, const std::string& workDirRoot, const LaunchOptions& opts,
            const base::Cancellation* hurry) {
  Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot, ownerID);
  if (!dir) {
    base::LogWarn("vm stop refused", {{"ownerId", ownerID}, {"err", dir.error()}});
    return false;
  }
  const bool stopped = stopUnit(ownerID, *dir, opts.PowerDownTimeout, hurry);
  const bool removed = removeVMDir(*dir);
  return stopped && removed;
}

LaunchOptions LaunchOptionsOf(const config::Config& cfg) {
  LaunchOptions opts{.Emulate = cfg.VM.Emulates(),
                     .StartTimeout = cfg.VM.StartTimeout(),
                     .PowerDownTimeout = cfg.VM.ShutdownTimeout(),
                     .AppendConsole = cfg.VM.ConsoleBound() > 0};
  if (!cfg.VM.Confined()) return opts;
  opts.Confine = {.Strict = true,
                  .WorkDirRoot = cfg.VM.WorkDirRoot,
                  .BaseImagePath = cfg.VM.BaseImagePath,
                  .DiskRoots = cfg.VM.DiskRoots};
  if (cfg.Source.empty()) return opts;
  std::error_code ec;
  const std::string file = base::CleanPath(std::filesystem::absolute(cfg.Source, ec).string());
  if (ec) return opts;
  const std::string dir = base::DirName(file);
  const bool shared = dir == "/" || base::PathWithin(cfg.VM.WorkDirRoot, dir) ||
                      base::PathWithin(cfg.VM.BaseImagePath, dir);
  opts.Confine.Hidden = shared ? file : dir;
  return opts;
}

}  // namespace compute::qemu
