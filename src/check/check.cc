#include "check/check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/bind.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "domain/vm_dir.h"
#include "qemu/process.h"
#include "text/utf8.h"

namespace compute::check {
namespace {

// The first bytes of every qcow2 image.
constexpr std::array<unsigned char, 4> kQcow2Magic = {'Q', 'F', 'I', 0xfb};
// The probe of the service manager answers at once when the manager runs.
constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(30);
// cpuinfo holds some KiB per CPU.
constexpr size_t kMaxCpuinfoBytes = size_t{16} << 20;

CheckResult ok(std::string subject, std::string detail) {
  return {CheckLevel::kOk, std::move(subject), std::move(detail)};
}
CheckResult fail(std::string subject, std::string detail) {
  return {CheckLevel::kFail, std::move(subject), std::move(detail)};
}
CheckResult warn(std::string subject, std::string detail) {
  return {CheckLevel::kWarn, std::move(subject), std::move(detail)};
}

// A check that passed, made a warning when its path is relative: the agent
// accepts it, but resolves it against the directory it was started in, which
// differs between a shell and the service manager.
CheckResult warnIfRelative(CheckResult r, const std::string& path) {
  if (r.level != CheckLevel::kOk || path.starts_with('/')) return r;
  return warn(std::move(r.subject),
              r.detail + " (relative: resolved against the agent's working directory)");
}

std::string sysText(std::string_view what, int errnum) {
  return fmt::format("{}: {}", what, std::strerror(errnum));
}

CheckResult checkQemu(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("qemu", sysText(path, errno));
  if (!S_ISREG(st.st_mode)) return fail("qemu", path + ": not a regular file");
  if (::access(path.c_str(), X_OK) != 0) return fail("qemu", sysText(path, errno));
  return ok("qemu", path);
}

CheckResult checkBaseImage(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path must not hold the check; it fails below.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail("base image", sysText(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("base image", sysText(path, errno));
  if (!S_ISREG(st.st_mode)) return fail("base image", path + ": not a regular file");
  std::array<unsigned char, kQcow2Magic.size()> head{};
  ssize_t n = 0;
  do {
    n = ::pread(fd.get(), head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("base image", sysText(path, errno));
  if (static_cast<size_t>(n) != head.size() || head != kQcow2Magic) {
    return fail("base image", path + ": not a qcow2 image");
  }
  return ok("base image", path);
}

// A work directory in which not even a one-character owner ID's sockets fit
// a Unix socket address can hold no VM; one in which a UUID's do not fit
// holds few.
CheckResult checkSocketRoom(const std::string& path) {
  const std::string subject = "work directory";
  auto longest = [&](std::string_view ownerID) {
    Result<domain::VMDir> dir = domain::VMDir::For(path, ownerID);
    return dir ? std::max(dir->QMPSocket().size(), dir->MonitorSocket().size()) : 0;
  };
  const size_t max = domain::VMDir::kMaxSocketPath;
  if (const size_t shortest = longest("a"); shortest > max) {
    return fail(subject, fmt::format("{}: too long: a VM's socket path there is at least {} bytes, "
                                     "longer than the {} a Unix socket allows",
                                     path, shortest, max));
  }
  constexpr std::string_view kUUID = "00000000-0000-0000-0000-000000000000";
  if (const size_t forUUID = longest(kUUID); forUUID > max) {
    return warn(subject, fmt::format("{}: long: owner IDs of more than {} characters (a UUID has "
                                     "36) make socket paths longer than a Unix socket allows",
                                     path, kUUID.size() - (forUUID - max)));
  }
  return ok(subject, path);
}

CheckResult checkWorkDir(const std::string& path) {
  const std::string subject = "work directory";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(subject, path + ": not a directory");
    if (::access(path.c_str(), W_OK | X_OK) != 0) return fail(subject, sysText(path, errno));
    return ok(subject, path);
  }
  if (errno != ENOENT) return fail(subject, sysText(path, errno));
  // The agent makes it with its parents on its first write: the nearest
  // existing directory above it must let it.
  std::string above = base::CleanPath(path);
  while (true) {
    above = base::DirName(above);
    if (::stat(above.c_str(), &st) == 0) break;
    if (const int err = errno; err != ENOENT || above == "/" || above == ".") {
      return fail(subject, sysText(fmt::format("{}: {}", path, above), err));
    }
  }
  if (!S_ISDIR(st.st_mode))
    return fail(subject, fmt::format("{}: {}: not a directory", path, above));
  if (::access(above.c_str(), W_OK | X_OK) != 0) {
    return fail(subject, sysText(fmt::format("{}: missing, and {}", path, above), errno));
  }
  return ok(subject, fmt::format("{} (missing; the agent makes it under {})", path, above));
}

// Whether the metrics address binds now. An address of no interface of this
// host fails; a port in use only warns: the agent itself holds it while it
// runs, and an operator checks a running host too.
CheckResult checkMetrics(const std::string& listen) {
  const std::string subject = "metrics";
  Result<config::ListenAddress> at = config::ParseListen(listen);
  if (!at) return fail(subject, at.error().message());
  if (Result<> bound = base::TryBind(at->Host, at->Port); !bound) {
    std::string detail = fmt::format("listen on {}: {}", listen, bound.error().message());
    if (bound.error().code() != EADDRINUSE) return fail(subject, std::move(detail));
    return warn(subject, detail +
                             " (by the running agent, or by another process, which would "
                             "fail the agent's start)");
  }
  return ok(subject, listen);
}

CheckResult checkServiceManager() {
  const std::string subject = "service manager";
  const std::vector<std::string> argv = {"systemctl", "--user", "show-environment"};
  base::RunResult run = base::RunProgram(argv, {}, kProbeLimit);
  if (run.error) return fail(subject, base::ChildError("systemctl --user", run).error().message());
  return ok(subject, "systemctl --user show-environment answered");
}

// Whether the CPU flags in cpuinfo include hardware virtualisation: without
// vmx or svm a /dev/kvm (a paravirtual one, say) cannot run our guests.
bool hasVirtualisationFlag(const std::string& cpuinfo) {
  Result<std::string> text = base::ReadRegularFile(cpuinfo, kMaxCpuinfoBytes);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("flags")) continue;
    line.remove_prefix(line.find(':') == std::string_view::npos ? line.size() : line.find(':') + 1);
    for (std::string_view flag : {" vmx", " svm"}) {
      const size_t at = line.find(flag);
      if (at != std::string_view::npos &&
          (at + flag.size() == line.size() || line[at + flag.size()] == ' ')) {
        return true;
      }
    }
  }
  return false;
}

CheckResult checkKvm(const config::VMConfig& vm, const HostPaths& paths) {
  const std::string subject = "kvm";
  if (vm.Emulates()) return ok(subject, "not used (vm.accelerator: tcg)");
  const std::string& path = paths.kvmDevice;
  constexpr std::string_view kNoStart =
      " (no VM can start with vm.accelerator kvm; tcg emulates instead)";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(subject, sysText(path, errno) + kNoStart.data());
  if (!S_ISCHR(st.st_mode)) return fail(subject, path + ": not a character device");
  // Opened as QEMU opens it: the account needs the device's group.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return fail(subject, sysText(path, errno) + kNoStart.data());
  if (!hasVirtualisationFlag(paths.cpuInfo)) {
    return fail(subject, fmt::format("{}: the CPU has no vmx or svm flag in {}, so KVM cannot run "
                                     "guests here{}",
                                     path, paths.cpuInfo, kNoStart));
  }
  return ok(subject, path);
}

// The number a kernel setting under procSys holds, or nullopt when it is not
// there (the kernel has no such switch) or holds no number.
std::optional<long> kernelSetting(const std::string& procSys, std::string_view name) {
  Result<std::string> text = base::ReadRegularFile(base::JoinPath({procSys, name}), 64);
  if (!text) return std::nullopt;
  const std::string_view digits = base::TrimSpace(*text);
  long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

CheckResult checkConfinement(const HostPaths& paths) {
  const std::string subject = "confinement";
  constexpr std::string_view kNoStart = " (no VM can start with vm.confinement strict)";
  const std::optional<long> most = kernelSetting(paths.procSys, "user/max_user_namespaces");
  if (most && *most <= 0) {
    return fail(subject, fmt::format("user namespaces are off: user.max_user_namespaces is {}{}",
                                     *most, kNoStart));
  }
  if (::geteuid() != 0) {
    for (auto [name, allowing] : {std::pair{"kernel/unprivileged_userns_clone", 1L},
                                  std::pair{"kernel/apparmor_restrict_unprivileged_userns", 0L}}) {
      const std::optional<long> value = kernelSetting(paths.procSys, name);
      if (value && *value != allowing) {
        std::string key = name;
        std::replace(key.begin(), key.end(), '/', '.');
        return fail(subject, fmt::format("user namespaces are closed to this account: {} is {}{}",
                                         key, *value, kNoStart));
      }
    }
  }
  return ok(subject, "strict: each VM in user and mount namespaces of its own");
}

}  // namespace

HostPaths DefaultHostPaths() {
  return HostPaths{.qemuBinary = std::string(qemu::kQemuBinary),
                   .kvmDevice = std::string(qemu::kKVMDevice),
                   .cpuInfo = "/proc/cpuinfo"};
}

std::optional<std::string> UserRuntimeDir(std::string_view runUser, uid_t uid) {
  std::string dir = fmt::format("{}/{}", runUser, uid);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
    return std::nullopt;
  }
  return dir;
}

std::vector<CheckResult> CheckHost(const config::Config& cfg, const HostPaths& paths) {
  std::vector<CheckResult> out;
  for (const base::HostProgram& program : base::kHostPrograms) {
    const std::string_view name = program.Name;
    std::string subject = fmt::format("program {}", name);
    std::string found = base::FindOnPath(name);
    out.push_back(found.empty() ? fail(subject, "not found on PATH") : ok(subject, found));
  }
  out.push_back(checkQemu(paths.qemuBinary));
  out.push_back(warnIfRelative(checkBaseImage(cfg.VM.BaseImagePath), cfg.VM.BaseImagePath));
  CheckResult work = checkWorkDir(cfg.VM.WorkDirRoot);
  // Too long a root fails whatever else holds of it; a long one warns where
  // all else is well.
  CheckResult room = checkSocketRoom(cfg.VM.WorkDirRoot);
  if (room.level == CheckLevel::kFail ||
      (room.level == CheckLevel::kWarn && work.level == CheckLevel::kOk)) {
    work = std::move(room);
  }
  out.push_back(warnIfRelative(std::move(work), cfg.VM.WorkDirRoot));
  out.push_back(checkServiceManager());
  if (!cfg.Metrics.Listen.empty()) out.push_back(checkMetrics(cfg.Metrics.Listen));
  out.push_back(checkKvm(cfg.VM, paths));
  if (cfg.VM.Confined()) out.push_back(checkConfinement(paths));
  return out;
}

std::string FormatCheck(const CheckResult& result) {
  std::string_view level = result.level == CheckLevel::kOk     ? "ok"
                           : result.level == CheckLevel::kWarn ? "warn"
                                                               : "FAIL";
  // Paths come from the configuration and the command line: a control
  // character must not forge a line or reach the terminal.
  auto shown = [](const std::string& text) {
    const bool plain = text::ValidUTF8(text) && std::ranges::none_of(text, [](char c) {
                         return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                       });
    return plain ? text : base::Quote(text);
  };
  return fmt::format("{:<5}{}: {}", level, shown(result.subject), shown(result.detail));
}

bool Passed(const std::vector<CheckResult>& results) {
  for (const CheckResult& r : results) {
    if (r.level == CheckLevel::kFail) return false;
  }
  return true;
}

int CheckConfig(const std::string& path) {
  Result<config::Config> cfg = config::Load(path);
  if (!cfg) {
    std::puts(FormatCheck({CheckLevel::kFail, "config", cfg.error().message()}).c_str());
    return 1;
  }
  std::puts(FormatCheck({CheckLevel::kOk, "config", path}).c_str());
  std::vector<CheckResult> results = CheckHost(*cfg, DefaultHostPaths());
  for (const CheckResult& r : results) std::puts(FormatCheck(r).c_str());
  return Passed(results) ? 0 : 1;
}

}  // namespace compute::check
