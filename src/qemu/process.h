// VM processes: launching a VM's QEMU inside a transient service unit, waiting
// for it to run, stopping it again and removing its directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "domain/records.h"
#include "domain/vm_dir.h"

namespace compute::qemu {

// The program the unit runs: QEMU at its absolute path, never looked up.
inline constexpr std::string_view kQemuBinary = "/usr/bin/qemu-system-x86_64";
// The host's KVM device, which QEMU opens with -enable-kvm.
inline constexpr std::string_view kKVMDevice = "/dev/kvm";

// What a confined VM's unit may see of the host's files, besides its own
// directory. Every path is absolute and plain (base::PlainAbsolutePath).
struct Confinement {
  // Off: QEMU runs with the agent's rights over the whole file system.
  bool Strict = false;
  std::string WorkDirRoot = {};    // every VM's directory: empty but the VM's own
  std::string BaseImagePath = {};  // under every overlay: read-only
  std::string Hidden = {};         // not there at all (the configuration); may be empty
  // Where attached disks lie: closed, since QEMU gets them as descriptors
  // (except the root directory, /dev, private already, and a directory that
  // holds the work directory or the base image).
  std::vector<std::string> DiskRoots = {};
};

// The sandbox of QEMU's own that a confined VM runs in: no obsolete system
// calls, no set*id, no new processes, no scheduling or resource changes.
inline constexpr std::string_view kQemuSandbox =
    "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";

// How StartVM runs QEMU and StopVM ends it: the configuration's choices.
struct LaunchOptions {
  // Software emulation ("-accel tcg -cpu max") instead of the host's KVM
  // ("-enable-kvm -cpu host"), for hosts without a usable KVM.
  bool Emulate = false;
  // How long a started VM has to report "running" over QMP.
  std::chrono::milliseconds StartTimeout{config::kDefaultStartTimeoutMs};
  // Above 0: a stop first asks the guest to power down through ACPI and
  // gives its QEMU this long to end before it is quit; and when the service
  // manager stops the unit (host shutdown, an operator's stop), the unit does
  // the same through socat and the commands in the VM directory's
  // power-down.qmp, the manager's stop time-out leaving room for it. 0: QEMU
  // is ended at once.
  std::chrono::milliseconds PowerDownTimeout{0};
  // QEMU opens the console for appending, so that another process may cut
  // its front off while QEMU writes (the console keeper does).
  bool AppendConsole = false;
  Confinement Confine = {};
};

// The launch options cfg asks for: its accelerator, time limits and console
// bound, and when confined, what the VMs may see of the host's files: the work
// directory with each VM's own directory alone, the base image read-only, and
// not the configuration (its directory, or the file alone where that
// directory also holds the VMs' files or the base image).
LaunchOptions LaunchOptionsOf(const config::Config& cfg);

// What came of asking a guest to power down.
enum class PowerDownEnd {
  kEnded,       // QEMU ended within the limit
  kTimedOut,    // QEMU still ran when the limit passed
  kNotRunning,  // no QEMU listens on the socket: nothing to ask
  kHurried,     // hurry was cancelled before QEMU ended
};

// Asks the guest of the QEMU listening on qmpSocket to power down
// (system_powerdown, the ACPI power button) and waits up to limit for QEMU to
// end, which it does once the guest has powered off, or until hurry (may be
// null) is cancelled. The QMP connection is closed once QEMU has taken the
// request, so that others (a detach) are served meanwhile; the wait is on
// QEMU's process (the connection's end, where the kernel gives no pidfd).
// Fails when QMP cannot be reached for another reason than no QEMU there, or
// refuses the request.
Result<PowerDownEnd> PowerDown(const std::string& qmpSocket, std::chrono::milliseconds limit,
                               const base::Cancellation* hurry = nullptr);

// What the unit's stop sends to QEMU's QMP socket: the capabilities, then
// the power button.
inline constexpr std::string_view kPowerDownCommands =
    "{\"execute\":\"qmp_capabilities\"}\n{\"execute\":\"system_powerdown\"}\n";

// Best effort, each failed step logged and the next one run: asks the guest
// to power down and waits for it (only with opts.PowerDownTimeout; once hurry,
// which may be null, is cancelled, a wait ends at once and none begins), quits QEMU
// through its human monitor (when the socket is there; "vm stopped via
// monitor" once that QEMU has ended, within 5 s), stops the unit
// (kill request when that fails), clears a failed unit so that its name can
// be used again, and removes the VM directory. An owner ID that breaks the
// identifier rule is logged and nothing else happens. True when the unit
// stopped (or was already gone: the manager unloads a unit whose QEMU quit
// cleanly) and the directory is gone; a failed monitor quit alone does not count.
bool StopVM(const std::string& ownerID, const std::string& workDirRoot,
            const LaunchOptions& opts = {}, const base::Cancellation* hurry = nullptr);

// What BuildSystemdRunCommand fills the argument vector from.
struct BuildArgs {
  domain::ComputeVM VM = {};  // OwnerID, Spec.MemoryMb and Spec.CPUCores are used
  std::string DiskPath = {};
  int64_t SSHPort = 0;
  std::string CloudInitISO = {};
  // socat by an absolute path, which the unit's stop runs; empty: the unit
  // gets no power-down.
  std::string Socat = {};
  LaunchOptions Launch = {};
};

// The elements that start the VM in dir: "systemd-run" with its unit options
// (QEMU's stderr to dir's stderr.log, emptied at each start, when that path is
// plain; else to the journal), then QEMU and its arguments (40 with KVM, 41 when emulating; two
// more unit options with a power-down on the unit's stop; two more when the console is appended to:
// "-chardev file,id=console0,path=<log>,append=on -serial chardev:console0" in place of "-serial
// file:<log>"; when confined, the sandbox's unit options before QEMU, "tcg,split-wx=on" for "tcg",
// and
// "-sandbox <kQemuSandbox>" at the end). Memory and cores go in unchecked;
// CPUQuota is cores times 100 and MemoryMax memory plus 256, both exact for
// any 64-bit value.
std::vector<std::string> BuildSystemdRunCommand(const domain::VMDir& dir, const BuildArgs& a);

// Makes the VM directory (0755, with parents) and the 5G qcow2 overlay disk
// over baseImagePath (passed as given); returns the disk path. Fails when the
// directory cannot be made or qemu-img fails. StartVM calls it only when the
// directory has no disk.
Result<std::string> CreateVMDisk(const domain::VMDir& dir, const std::string& baseImagePath);

// What a look at the host saw of the owner just before its start.
struct Before {
  // Its QEMU runs, seen so ("unit vm-web is active"): it is adopted, not started.
  std::optional<std::string> RunningSeen = {};
  // The manager holds its unit as failed, which keeps the name taken: it is
  // cleared first.
  bool UnitFailed = false;
  // The manager still holds the unit of its QEMU that ended: it is stopped
  // (the manager settles it) and cleared first.
  bool UnitLingers = false;
};

// Starts vm: checks its owner ID (the identifier rule, and sockets in its
// directory that fit a Unix socket address), login and password; clears its
// failed unit; adopts the QEMU of the owner that before saw running (its port
// read from QEMU, nothing touched); else picks
// the SSH port, makes the overlay disk unless one is there (an existing one is
// only checked, never replaced), writes the seed image, empties the console
// log, starts the unit and waits up to opts.StartTimeout for QMP to report
// "running". Returns vm with
// Status.Port and Status.Phase "DONE" set. Fails when a check fails (nothing
// touched), a running QEMU's port cannot be read (nothing touched), no port
// can be had, the disk or the seed image cannot be made or checked (what was
// there stays), systemd-run fails (nothing torn down), or the VM does not
// report running in time (the last lines of this start's console are logged,
// its unit is stopped and its directory kept). The wait's time and pauses are
// clock's.
Result<domain::ComputeVM> StartVM(const domain::ComputeVM& vm, const std::string& baseImagePath,
                                  const std::string& workDirRoot,
                                  base::Clock& clock = base::RealClock(),
                                  const LaunchOptions& opts = {}, const Before& before = {});

}  // namespace compute::qemu
