// The host check behind -check-config: whether this host can run the agent
// with a given configuration, found out without changing anything.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace compute::check {

// What one check found: ok, a warning (the agent would start, but something is
// amiss), or a failure (the agent cannot work as configured).
enum class CheckLevel { kOk, kWarn, kFail };

struct CheckResult {
  CheckLevel level = CheckLevel::kOk;
  std::string subject = {};  // "program systemd-run", "qemu", "base image", ...
  std::string detail = {};   // what was found: a path, or what is wrong
  bool operator==(const CheckResult&) const = default;
};

// Where the checks look; tests point them elsewhere.
struct HostPaths {
  std::string qemuBinary;             // QEMU at its fixed path
  std::string kvmDevice;              // the KVM device
  std::string cpuInfo;                // the kernel's CPU description (its flags)
  std::string procSys = "/proc/sys";  // the kernel's settings
};
HostPaths DefaultHostPaths();

// Runs every check, in this order: the host programs on PATH, QEMU, the base
// image (a readable qcow2: its header magic is read), the work directory
// (writable, or missing under a writable directory, since the agent makes it),
// the user's service manager (asked through "systemctl --user
// show-environment", the one program run), the metrics address when one is
// set (a socket bound to it and closed at once) and KVM: with vm.accelerator kvm
// (the default) the device must be a character device the account can open
// for reading and writing, on a CPU with the vmx or svm flag, or the check
// fails; with tcg it is not looked at. With vm.confinement strict, last, whether
// the account may make user namespaces (the kernel's user.max_user_namespaces
// above 0, and neither kernel.unprivileged_userns_clone nor
// kernel.apparmor_restrict_unprivileged_userns forbidding it to a user other
// than root), without which no confined VM can start. Nothing is created,
// written or removed.
std::vector<CheckResult> CheckHost(const config::Config& cfg, const HostPaths& paths);

// One line, without line feed: the level padded to five columns ("ok   ",
// "warn ", "FAIL "), the subject, ": " and the detail.
std::string FormatCheck(const CheckResult& result);

// -check-config: loads the configuration at path and checks the host, one
// line per check on stdout; 0 when none failed, else 1.
int CheckConfig(const std::string& path);

// Whether no check failed (warnings pass).
bool Passed(const std::vector<CheckResult>& results);

// Where the service manager of uid keeps its bus: runUser/UID (runUser is
// "/run/user" on a host), when that is a directory (not a link) owned by uid;
// otherwise nullopt. Run by hand as the account ("runuser -u compute --",
// "sudo -u compute"), the agent has no XDG_RUNTIME_DIR, and systemctl --user
// and systemd-run --user then find no bus.
std::optional<std::string> UserRuntimeDir(std::string_view runUser, uid_t uid);

}  // namespace compute::check
