// The configuration file: whatever loads keeps the promises the agent builds on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "config/config.h"

using compute::fuzz::Check;

// Feeds arbitrary bytes to the configuration parser and checks the rules that an accepted result
// must keep. A rejected input simply ends the run, since refusing is a valid answer. A
// configuration that loads but breaks a rule aborts through Check, which makes libFuzzer keep the
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compute::Result<compute::config::Config> cfg = compute::config::Parse(text);
  if (!cfg) return 0;
  Check(cfg->CPL.SyncIntervalMs >= 1 &&
            cfg->CPL.SyncIntervalMs <= compute::config::kMaxSyncIntervalMs,
        "the interval is in range");
  Check(cfg->SyncInterval().count() > 0, "the interval is positive in nanoseconds");
  Check(!cfg->VM.BaseImagePath.empty() && !cfg->VM.WorkDirRoot.empty(), "both paths are set");
  Check(cfg->Splay().count() >= 0 && cfg->BackoffMax().count() >= 0,
        "the pacing durations are not negative in nanoseconds");
  const std::string& policy = cfg->VM.RestartPolicy;
  // Empty passes beside the two named values, so code that reads the policy has three cases to
  // handle.
  Check(policy.empty() || policy == compute::config::kRestartAlways ||
            policy == compute::config::kRestartNever,
        "the restart policy is known");
  const std::string& accel = cfg->VM.Accelerator;
  Check(accel.empty() || accel == compute::config::kAccelKVM || accel == compute::config::kAccelTCG,
        "the accelerator is known");
  // A count that is positive in the timeout's own unit can still overflow when scaled up to
  // nanoseconds, so both forms are checked.
  Check(cfg->VM.StartTimeout().count() > 0 &&
            std::chrono::nanoseconds(cfg->VM.StartTimeout()).count() > 0,
        "the start window is positive, in nanoseconds too");
  return 0;
}
