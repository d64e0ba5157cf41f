// The agent's configuration: one YAML file, read once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/listen.h"

namespace compute::config {

// What the agent does with a stored VM whose QEMU no longer runs.
inline constexpr std::string_view kRestartAlways = "always";  // start it again (the default)
inline constexpr std::string_view kRestartNever = "never";    // trust the state file

// How QEMU runs the guests' CPUs.
inline constexpr std::string_view kAccelKVM = "kvm";  // the host's KVM (the default)
inline constexpr std::string_view kAccelTCG = "tcg";  // software emulation: slow, needs no KVM

// How far each VM's QEMU is confined.
inline constexpr std::string_view kConfineNone = "none";  // as the agent runs (the default)
// Its unit's own user and mount namespaces holding only the VM's files, a
// system-call filter and QEMU's own sandbox; disks are handed over as
// descriptors.
inline constexpr std::string_view kConfineStrict = "strict";

// How long a started VM has to report running when the key is absent.
inline constexpr int64_t kDefaultStartTimeoutMs = 3000;

// How many starts and stops of different VMs a pass runs at once, when the
// key is absent (one after the other), and at most.
inline constexpr int64_t kDefaultParallelStarts = 1;
inline constexpr int64_t kMaxParallelStarts = 64;

// How long a stop waits for a guest to power down through ACPI before its
// QEMU is ended; at most an hour, which no host shutdown would wait for.
inline constexpr int64_t kMaxShutdownTimeoutMs = 3'600'000;

// The longest wait before a VM whose QEMU keeps dying soon after its start
// is started again, when the key is absent, and at most (a day).
inline constexpr int64_t kDefaultRestartBackoffMaxMs = 300'000;
inline constexpr int64_t kMaxRestartBackoffMaxMs = 86'400'000;

// A bounded console keeps at least this much (a boot's worth of lines) and at
// most 1 TiB; 0 or absent leaves consoles unbounded.
inline constexpr int64_t kMinConsoleLogMaxBytes = int64_t{64} << 10;
inline constexpr int64_t kMaxConsoleLogMaxBytes = int64_t{1} << 40;

// Where a listener binds; the syntax is base's.
using ListenAddress = base::ListenAddress;

struct VMConfig {
  std::string BaseImagePath = {};
  std::string WorkDirRoot = {};
  std::string RestartPolicy = {};  // kRestartAlways, kRestartNever, or empty for the default
  std::string Accelerator = {};    // kAccelKVM, kAccelTCG, or empty for the default
  std::string Confinement = {};    // kConfineNone, kConfineStrict, or empty for the default
  std::optional<int64_t> StartTimeoutMs = {};
  std::optional<int64_t> ParallelStarts = {};
  std::optional<int64_t> ShutdownTimeoutMs = {};
  std::optional<int64_t> ConsoleLogMaxBytes = {};
  std::optional<int64_t> RestartBackoffMaxMs = {};
  // Absolute directories that attached device paths must lie under, symlinks
  // followed; empty: any path but the agent's own files.
  std::vector<std::string> DiskRoots = {};
  bool operator==(const VMConfig&) const = default;

  // Whether dead VMs are started again and their disks plugged in again.
  bool RestartDead() const { return RestartPolicy != kRestartNever; }
  // Whether QEMU emulates the CPU instead of using KVM.
  bool Emulates() const { return Accelerator == kAccelTCG; }
  // Whether each VM's QEMU is confined to its own files.
  bool Confined() const { return Confinement == kConfineStrict; }
  // Load bounds it like the sync interval.
  std::chrono::milliseconds StartTimeout() const {
    return std::chrono::milliseconds(StartTimeoutMs.value_or(kDefaultStartTimeoutMs));
  }
  // Load bounds it to 1..kMaxParallelStarts.
  size_t StartsAtOnce() const {
    return static_cast<size_t>(ParallelStarts.value_or(kDefaultParallelStarts));
  }
  // 0 (absent): a stop ends QEMU at once. Load bounds it to kMaxShutdownTimeoutMs.
  std::chrono::milliseconds ShutdownTimeout() const {
    return std::chrono::milliseconds(ShutdownTimeoutMs.value_or(0));
  }
  // The most a VM's console keeps, or 0 when it is not bounded. Load bounds it
  // to 0 or kMinConsoleLogMaxBytes..kMaxConsoleLogMaxBytes.
  int64_t ConsoleBound() const { return ConsoleLogMaxBytes.value_or(0); }
  // 0: a dead VM is started again at once, however soon it died. Load bounds
  // it to 0..kMaxRestartBackoffMaxMs.
  std::chrono::milliseconds RestartBackoffMax() const {
    return std::chrono::milliseconds(RestartBackoffMaxMs.value_or(kDefaultRestartBackoffMaxMs));
  }
};

struct CPLConfig {
  std::string ServiceURL = {};
  int64_t SyncIntervalMs = 0;
  std::string ServiceToken = {};  // never logged
  // What one control-plane answer may hold; absent: the client's default.
  std::optional<int64_t> MaxResponseBytes = {};
  std::optional<int64_t> MaxRecords = {};
  // Fleet-friendly polling, off when absent: a random wait before each loop's
  // first pass, and the longest pause after failed passes.
  std::optional<int64_t> SplayMs = {};
  std::optional<int64_t> BackoffMaxMs = {};
  bool operator==(const CPLConfig&) const = default;
};

struct MetricsConfig {
  // host:port to serve /metrics on; empty: no listener.
  std::string Listen = {};
  // Listen as read by Parse and Load, set exactly when Listen is not empty.
  std::optional<ListenAddress> Address = {};
  bool operator==(const MetricsConfig&) const = default;
};

struct Config {
  VMConfig VM = {};
  CPLConfig CPL = {};
  MetricsConfig Metrics = {};
  // The file Load read, as it was named; empty after Parse.
  std::string Source = {};
  bool operator==(const Config&) const = default;

  // The sync period; Load guarantees it fits a signed 64-bit nanosecond count.
  std::chrono::nanoseconds SyncInterval() const {
    return std::chrono::milliseconds(CPL.SyncIntervalMs);
  }
  // Zero when absent; Load bounds both like the sync interval.
  std::chrono::nanoseconds Splay() const {
    return std::chrono::milliseconds(CPL.SplayMs.value_or(0));
  }
  std::chrono::nanoseconds BackoffMax() const {
    return std::chrono::milliseconds(CPL.BackoffMaxMs.value_or(0));
  }
};

// Largest interval in milliseconds whose nanosecond count fits 64 bits.
inline constexpr int64_t kMaxSyncIntervalMs = INT64_MAX / 1000000;

// Checks "host:port" as metrics.listen takes it (any IPv4 address, or an IPv6
// one in brackets); the error says what is wrong, without the key.
Result<ListenAddress> ParseListen(std::string_view text);

// Reads, parses and validates the file. Fails when the file cannot be read or
// parsed (wrapped as "read config" / "parse config"), or with the first rule
// the values break, naming the key.
Result<Config> Load(const std::string& path);

// The same, for a text already read.
Result<Config> Parse(std::string_view text);

}  // namespace compute::config
