/*
 * Turns YAML text into a checked Config, or into an error for the first rule it breaks. Load reads
 * the file and passes its text to Parse, which decodes it and then validates the values;
 * validation also stores the parsed metrics address in the Config. Load alone knows the file's
 * path, so it records the path and, for confined VMs, checks it too. A Config that comes from
 * Parse directly has had neither done. ParseListen serves validation and can also be called by
 * itself.
 */
#include "config/config.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/yaml.h"

namespace compute::config {
namespace {

using base::yaml::Events;
using base::yaml::Fields;

// Keys match exactly; other keys and whatever they hold are skipped.
Result<Config> decode(std::string_view text) {
  Config cfg;
  // The lambdas run once for each key met, and the chain compares that key with the names it
  // lists. For cpl.syncIntervalMs the outer chain matches "cpl", and the inner lambda is then
  // given "syncIntervalMs".
  Result<> read = base::yaml::ReadFirstDocument(text, [&](Events& ev) {
    return base::yaml::ReadStruct(ev, "document", [&](std::string_view key) {
      return Fields(ev, "", key)
          .Struct("vm",
                  [&](std::string_view k) {
                    // A new setting needs its own line here; without one its key is skipped like
                    // an unknown key, with no error.
                    return Fields(ev, "vm.", k)
                        .Field("baseImagePath", cfg.VM.BaseImagePath)
                        .Field("workDirRoot", cfg.VM.WorkDirRoot)
                        .Field("restartPolicy", cfg.VM.RestartPolicy)
                        .Field("accelerator", cfg.VM.Accelerator)
                        .Field("confinement", cfg.VM.Confinement)
                        .Field("startTimeoutMs", cfg.VM.StartTimeoutMs)
                        .Field("parallelStarts", cfg.VM.ParallelStarts)
                        .Field("shutdownTimeoutMs", cfg.VM.ShutdownTimeoutMs)
                        .Field("consoleLogMaxBytes", cfg.VM.ConsoleLogMaxBytes)
                        .Field("restartBackoffMaxMs", cfg.VM.RestartBackoffMaxMs)
                        .Field("diskRoots", cfg.VM.DiskRoots)
                        .Done();
                  })
          .Struct("cpl",
                  [&](std::string_view k) {
                    return Fields(ev, "cpl.", k)
                        .Field("serviceUrl", cfg.CPL.ServiceURL)
                        .Field("syncIntervalMs", cfg.CPL.SyncIntervalMs)
                        .Field("serviceToken", cfg.CPL.ServiceToken)
                        .Field("maxResponseBytes", cfg.CPL.MaxResponseBytes)
                        .Field("maxRecords", cfg.CPL.MaxRecords)
                        .Field("splayMs", cfg.CPL.SplayMs)
                        .Field("backoffMaxMs", cfg.CPL.BackoffMaxMs)
                        .Done();
                  })
          .Struct("metrics",
                  [&](std::string_view k) {
                    return Fields(ev, "metrics.", k).Field("listen", cfg.Metrics.Listen).Done();
                  })
          .Done();
    });
  });
  // Fields filled before the fault are dropped with cfg, so no half-read Config gets out.
  if (!read) return std::unexpected(read.error());
  return cfg;
}

// Checks the rules the values must keep, and keeps the metrics address as read.
Result<> validate(Config& cfg) {
  // Unlike cpl.splayMs and cpl.backoffMaxMs below, 0 does not turn this off but is refused.
  if (cfg.CPL.SyncIntervalMs < 1) return Fail("cpl.syncIntervalMs must be > 0");
  if (cfg.CPL.SyncIntervalMs > kMaxSyncIntervalMs) {
    return Fail("cpl.syncIntervalMs must be at most {}", kMaxSyncIntervalMs);
  }
  if (cfg.VM.BaseImagePath.empty()) return Fail("vm.baseImagePath must be set");
  if (cfg.VM.WorkDirRoot.empty()) return Fail("vm.workDirRoot must be set");
  // The system calls end a path at a NUL byte, so the agent would work on
  // another path than the one written; a line break forges lines wherever the
  // path is printed. Neither has a place in a path an operator writes.
  for (auto [key, path] : {std::pair{"vm.baseImagePath", &cfg.VM.BaseImagePath},
                           std::pair{"vm.workDirRoot", &cfg.VM.WorkDirRoot}}) {
    // The length 3 is needed: a view made from the bare literal would end at its leading NUL, hold
    // no characters and match nothing.
    if (path->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return Fail("{} must not hold a NUL byte or a line break: {}", key, base::Quote(*path));
    }
  }
  for (size_t i = 0; i < cfg.VM.DiskRoots.size(); ++i) {
    const std::string& root = cfg.VM.DiskRoots[i];
    // An empty entry fails starts_with and is refused as well, while an empty list passes. The
    // index in the message counts from 0.
    if (!root.starts_with('/') ||
        root.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return Fail(
          "vm.diskRoots[{}] must be an absolute directory without a NUL byte or a line "
          "break: {}",
          i, base::Quote(root));
    }
  }
  const std::string& policy = cfg.VM.RestartPolicy;
  // An empty value passes and stays empty here; the accelerator and the confinement below follow
  // the same rule.
  if (!policy.empty() && policy != kRestartAlways && policy != kRestartNever) {
    return Fail("vm.restartPolicy must be \"{}\" or \"{}\", not {}", kRestartAlways, kRestartNever,
                base::Quote(policy));
  }
  const std::string& accel = cfg.VM.Accelerator;
  if (!accel.empty() && accel != kAccelKVM && accel != kAccelTCG) {
    return Fail("vm.accelerator must be \"{}\" or \"{}\", not {}", kAccelKVM, kAccelTCG,
                base::Quote(accel));
  }
  const std::string& confinement = cfg.VM.Confinement;
  if (!confinement.empty() && confinement != kConfineNone && confinement != kConfineStrict) {
    return Fail("vm.confinement must be \"{}\" or \"{}\", not {}", kConfineNone, kConfineStrict,
                base::Quote(confinement));
  }
  if (cfg.VM.Confined()) {
    // Both land in the unit's sandbox options, which the service manager reads
    // as words split at white space and colons, with quotes, escapes and
    // specifiers of its own.
    for (auto [key, path] : {std::pair{"vm.baseImagePath", &cfg.VM.BaseImagePath},
                             std::pair{"vm.workDirRoot", &cfg.VM.WorkDirRoot}}) {
      // This is stricter than the checks above: "/srv/my vms" passes those, but its space is
      // refused here because it would split into two words in the unit.
      if (!base::PlainAbsolutePath(*path)) {
        return Fail(
            "{} must be an absolute path of letters, digits and / . _ + - with vm.confinement "
            "\"{}\": {}",
            key, kConfineStrict, base::Quote(*path));
      }
    }
    for (size_t i = 0; i < cfg.VM.DiskRoots.size(); ++i) {
      // These roots are already known to start with a slash, so the message speaks of the
      // characters only.
      if (!base::PlainAbsolutePath(cfg.VM.DiskRoots[i])) {
        return Fail(
            "vm.diskRoots[{}] must be a path of letters, digits and / . _ + - with "
            "vm.confinement \"{}\": {}",
            i, kConfineStrict, base::Quote(cfg.VM.DiskRoots[i]));
      }
    }
  }
  // An absent value skips both checks. A 0 is refused here, though vm.shutdownTimeoutMs accepts
  // it.
  if (cfg.VM.StartTimeoutMs && *cfg.VM.StartTimeoutMs < 1) {
    return Fail("vm.startTimeoutMs must be > 0");
  }
  // Shares the upper bound of the sync interval, so changing that constant moves this limit too.
  if (cfg.VM.StartTimeoutMs && *cfg.VM.StartTimeoutMs > kMaxSyncIntervalMs) {
    return Fail("vm.startTimeoutMs must be at most {}", kMaxSyncIntervalMs);
  }
  // Both ends are allowed: 1 passes, and so does kMaxParallelStarts itself.
  if (cfg.VM.ParallelStarts &&
      (*cfg.VM.ParallelStarts < 1 || *cfg.VM.ParallelStarts > kMaxParallelStarts)) {
    return Fail("vm.parallelStarts must be between 1 and {}", kMaxParallelStarts);
  }
  if (cfg.VM.ShutdownTimeoutMs &&
      (*cfg.VM.ShutdownTimeoutMs < 0 || *cfg.VM.ShutdownTimeoutMs > kMaxShutdownTimeoutMs)) {
    return Fail("vm.shutdownTimeoutMs must be between 0 and {}", kMaxShutdownTimeoutMs);
  }
  if (cfg.VM.RestartBackoffMaxMs &&
      (*cfg.VM.RestartBackoffMaxMs < 0 || *cfg.VM.RestartBackoffMaxMs > kMaxRestartBackoffMaxMs)) {
    return Fail("vm.restartBackoffMaxMs must be between 0 and {}", kMaxRestartBackoffMaxMs);
  }
  // Judges what ConsoleBound() answers, not the field as written. 0 is let through before the
  // range is tested, since it may lie outside it.
  if (const int64_t bound = cfg.VM.ConsoleBound();
      bound != 0 && (bound < kMinConsoleLogMaxBytes || bound > kMaxConsoleLogMaxBytes)) {
    return Fail("vm.consoleLogMaxBytes must be 0 or between {} and {}", kMinConsoleLogMaxBytes,
                kMaxConsoleLogMaxBytes);
  }
  // Absent means the default; a limit of 0 would refuse every answer.
  if (cfg.CPL.MaxResponseBytes && *cfg.CPL.MaxResponseBytes < 1) {
    return Fail("cpl.maxResponseBytes must be > 0");
  }
  if (cfg.CPL.MaxRecords && *cfg.CPL.MaxRecords < 1) return Fail("cpl.maxRecords must be > 0");
  // 0 (or absent) turns each off; the bound keeps them nanosecond counts.
  for (auto [key, value] : {std::pair{"cpl.splayMs", cfg.CPL.SplayMs},
                            std::pair{"cpl.backoffMaxMs", cfg.CPL.BackoffMaxMs}}) {
    // Testing value first keeps an absent setting from being read. So absent and 0 pass, and -1 is
    // refused under the key of its pair.
    if (value && *value < 0) return Fail("{} must be >= 0", key);
    if (value && *value > kMaxSyncIntervalMs) {
      return Fail("{} must be at most {}", key, kMaxSyncIntervalMs);
    }
  }
  // An empty listen setting is valid; nothing is parsed and Metrics.Address is left as it was.
  if (!cfg.Metrics.Listen.empty()) {
    Result<ListenAddress> addr = ParseListen(cfg.Metrics.Listen);
    if (!addr) return Wrap(addr.error(), "metrics.listen");
    // The metrics server of this system is built without IPv6: such an
    // address would fail every start of the agent.
    if (addr->Host.starts_with('[')) {
      // The parsed host keeps its brackets, so "[::1]:9101" gets through ParseListen with host
      // "[::1]" and is refused here.
      return Fail(
          "metrics.listen: {}: IPv6 addresses cannot be served; use an IPv4 address, as "
          "in 127.0.0.1:9101",
          base::Quote(cfg.Metrics.Listen));
    }
    // Stored only after the checks on it have passed, so that users of the Config need not parse
    // the text again. This is the last use of addr, which may therefore be moved from.
    cfg.Metrics.Address = std::move(*addr);
  }
  return {};
}

}  // namespace

// Accepts bracketed IPv6 as well as IPv4. Refusing IPv6 is a rule of the metrics setting and stays
// in validate, so other callers must decide for themselves.
Result<ListenAddress> ParseListen(std::string_view text) {
  auto addr = base::ParseListen(text, base::ListenHosts::kAddresses);
  if (addr) return *addr;
  const base::ListenFault& f = addr.error();
  if (f.NoPort) {
    return Fail("{}: no port (want host:port, as in 127.0.0.1:9101)", base::Quote(text));
  }
  if (f.BadHost) {
    return Fail("{}: host {} is not an IPv4 address or a bracketed IPv6 address", base::Quote(text),
                base::Quote(f.Host));
  }
  return Fail("{}: port {} is not a number from 0 to 65535", base::Quote(text),
              base::Quote(f.Port));
}

Result<Config> Parse(std::string_view text) {
  Result<Config> cfg = decode(text);
  if (!cfg) return Wrap(cfg.error(), "parse config");
  // Validation works on the Config in place because it also fills in the metrics address. Its
  // errors already name the setting, so they go out without the "parse config" prefix that
  // decoding errors get.
  if (auto r = validate(*cfg); !r) return std::unexpected(r.error());
  return cfg;
}

// Far above any real configuration; a longer file (or an endless one) is
// refused instead of read into memory.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;

Result<Config> Load(const std::string& path) {
  // The limit is 1 << 20 = 1048576 bytes.
  Result<std::string> text = base::ReadRegularFile(path, kMaxConfigBytes);
  if (!text) return Wrap(text.error(), "read config");
  Result<Config> cfg = Parse(*text);
  // Parse has already worded its errors, so they are passed on as they are.
  if (!cfg) return cfg;
  // Kept as the caller gave it, so it may be relative; the absolute form below serves only the
  // check.
  cfg->Source = path;
  // A confined VM's unit names the file to hide it, as the work directory.
  if (cfg->VM.Confined()) {
    std::error_code ec;
    // The error_code form reports a failure, such as an unreadable current directory, without
    // throwing. The absolute path is what gets checked: "agent.yaml" is plain by itself, but
    // started from "/srv/my conf" it becomes "/srv/my conf/agent.yaml" and is refused for the
    // space.
    const std::string absolute = std::filesystem::absolute(path, ec).string();
    if (ec || !base::PlainAbsolutePath(absolute)) {
      // When no absolute path could be made, the message shows the path as given.
      return Fail(
          "vm.confinement \"{}\" needs a configuration file path of letters, digits and "
          "/ . _ + -: {}",
          kConfineStrict, base::Quote(absolute.empty() ? path : absolute));
    }
  }
  return cfg;
}

}  // namespace compute::config
