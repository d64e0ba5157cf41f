// compute: the agent of one compute host.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/path.h"
#include "cmd/compute/check.h"
#include "cmd/compute/health.h"
#include "cmd/compute/loops.h"
#include "cmd/compute/metrics.h"
#include "cmd/compute/notify.h"
#include "cmd/compute/passes.h"
#include "cmd/compute/runners.h"
#include "config/config.h"
#include "cplclient/client.h"
#include "cplclient/redact.h"
#include "store/attachment_store.h"
#include "store/vm_store.h"

namespace compute::cmd {
namespace {

// How often, until the first passes end, the start-up time-out is pushed out,
// and by how much each time.
constexpr std::chrono::microseconds kStartExtendEvery = std::chrono::seconds(10);
constexpr std::chrono::microseconds kStartExtension = std::chrono::seconds(30);

// -check-config: one line per check on stdout; 0 when none failed, else 1.
int checkConfig(const std::string& path) {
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

int run(int argc, char** argv) {
  base::FlagSet flags(argc > 0 ? argv[0] : "compute");
  flags.Define("config", "config.yaml", "path to config.yaml");
  flags.DefineBool("version", false, "print the name and version, then exit");
  flags.DefineBool("check-config", false,
                   "check the configuration and the host without changing anything, then exit");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (base::FlagSet::Outcome out = flags.Parse(args); out.exitStatus) {
    std::fputs(out.diagnostics.c_str(), stderr);
    return *out.exitStatus;
  }
  if (flags.Bool("version")) {
    std::puts("compute " COMPUTE_VERSION);
    return 0;
  }
  // By hand as the account the manager's runtime directory is not in the
  // environment; the host programs need it to reach the manager. Set before
  // any thread starts.
  if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set == nullptr || *set == '\0') {
    if (std::optional<std::string> dir = UserRuntimeDir("/run/user", ::geteuid())) {
      ::setenv("XDG_RUNTIME_DIR", dir->c_str(), 1);
    }
  }
  if (flags.Bool("check-config")) return checkConfig(flags.Value("config"));

  // A peer that closes its end must fail a write, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  // Every pass allocates and frees about the same few megabytes (the lists,
  // their text, the report). With glibc's defaults the loops' arenas hand
  // that memory back after each pass and fault it in again in the next, which
  // cost as much as the pass's own work; keep it instead. Memory then stays at
  // the largest pass's need, which is the peak anyway.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  base::LogInfo("compute starting", {{"version", COMPUTE_VERSION}});

  Result<config::Config> cfg = config::Load(flags.Value("config"));
  if (!cfg) {
    base::LogError("config load failed", {{"err", cfg.error()}});
    return 1;
  }
  store::VMStore vmStore(base::JoinPath({cfg->VM.WorkDirRoot, store::VMStore::kFileName}));
  store::AttachmentStore attStore(
      base::JoinPath({cfg->VM.WorkDirRoot, store::AttachmentStore::kFileName}));
  cplclient::GlobalInit();
  cplclient::Limits limits;
  if (cfg->CPL.MaxResponseBytes) {
    limits.MaxResponseBytes = static_cast<size_t>(*cfg->CPL.MaxResponseBytes);
  }
  if (cfg->CPL.MaxRecords) limits.MaxRecords = static_cast<size_t>(*cfg->CPL.MaxRecords);
  cplclient::Client cpl =
      cplclient::Client::New(cfg->CPL.ServiceURL, cfg->CPL.ServiceToken, limits);
  // Made only when asked for; the hooks below look at it.
  std::unique_ptr<Metrics> metrics;
  if (!cfg->Metrics.Listen.empty()) {
    cpl.OnRequest([&metrics](const cplclient::RequestEvent& e) {
      if (metrics) metrics->RequestEnded(e);
    });
  }
  // The service manager hears READY=1 once both loops have made a pass, and
  // keep-alives while no pass hangs; a loop waiting for its tick is healthy.
  // Without a watchdog a pass may take as long as it needs.
  const std::optional<std::chrono::microseconds> watchdog = WatchdogInterval();
  Health health(watchdog ? std::chrono::nanoseconds(*watchdog) : std::chrono::nanoseconds::max(),
                base::RealClock());
  HostVMRunner vmRunner(cfg->VM.BaseImagePath, cfg->VM.WorkDirRoot,
                        {.Emulate = cfg->VM.Emulates(), .StartTimeout = cfg->VM.StartTimeout()},
                        [&health, &metrics](Step step, bool ok) {
                          health.StepEnded(Loop::kVM);
                          if (metrics) metrics->StepEnded(step, ok);
                        });
  HostAttachmentRunner attRunner(cfg->VM.WorkDirRoot, [&health, &metrics](Step step, bool ok) {
    health.StepEnded(Loop::kAttachment);
    if (metrics) metrics->StepEnded(step, ok);
  });
  CountedVMStore vmHeld(vmStore);
  CountedAttachmentStore attHeld(attStore);
  const bool restartDead = cfg->VM.RestartsDeadVMs();

  // From here SIGINT and SIGTERM are taken by this task alone (sigwait); every
  // thread started later inherits the mask, and children get a clean one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A parent may have left them ignored (a shell's background job): ignored
  // signals are discarded before sigwait could see them.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);

  if (!cfg->Metrics.Listen.empty()) {
    // Load checked the address; what is left is whether it can be bound.
    // Only now, with the stop signals blocked: the serving threads inherit
    // the mask, and a SIGTERM taken by one of them would end the agent at once.
    const config::ListenAddress& at = *cfg->Metrics.Address;
    Result<std::unique_ptr<Metrics>> served = Metrics::Serve(at.Host, at.Port, COMPUTE_VERSION);
    if (!served) {
      base::LogError("metrics listen failed",
                     {{"err", Wrap(served.error(), "metrics.listen").error()}});
      return 1;
    }
    metrics = std::move(*served);
    base::LogInfo("metrics listening", {{"addr", metrics->Address()}});
  }

  const auto interval = cfg->SyncInterval();
  base::LogInfo("compute ready", {{"syncInterval", interval},
                                  {"cpl", cplclient::RedactedURL(cfg->CPL.ServiceURL)},
                                  {"workDir", cfg->VM.WorkDirRoot}});

  // Each pass as the health record and the metrics see it.
  auto watched = [&health, &metrics](Loop loop, auto pass, auto held) {
    return [&health, &metrics, loop, pass, held] {
      health.PassStarted(loop);
      const auto start = std::chrono::steady_clock::now();
      const PassOutcome outcome = pass();
      if (metrics) {
        metrics->PassEnded(loop, outcome, std::chrono::steady_clock::now() - start, held());
      }
      if (health.PassEnded(loop)) Notify("READY=1");
      return outcome;
    };
  };
  // Each loop draws its own random waits; all zero without the pacing keys.
  auto pacing = [&](std::string name, cplclient::List list) {
    return Pacing{.name = std::move(name),
                  .splay = cfg->Splay(),
                  .backoffMax = cfg->BackoffMax(),
                  .retryAfter = [&cpl, list]() -> std::optional<std::chrono::nanoseconds> {
                    return cpl.RetryAfter(list);
                  },
                  .uniform = RandomUniform()};
  };
  base::Cancellation cancel;
  std::latch running(2);
  std::thread vmLoop([&] {
    RunPacedLoop(interval, cancel,
                 watched(
                     Loop::kVM, [&] { return RunVMTick(cpl, vmHeld, vmRunner, restartDead); },
                     [&] { return vmHeld.TakeLastSize(); }),
                 pacing("vm", cplclient::List::kVMs));
    running.count_down();
  });
  std::thread attLoop([&] {
    RunPacedLoop(interval, cancel,
                 watched(
                     Loop::kAttachment,
                     [&] { return RunAttachmentTick(cpl, attHeld, attRunner, restartDead); },
                     [&] { return attHeld.TakeLastSize(); }),
                 pacing("attachment", cplclient::List::kAttachments));
    running.count_down();
  });
  // Keep-alives at half the watchdog interval, also while the last passes
  // finish during the shutdown. Until the agent is ready, the same thread
  // pushes the manager's start-up time-out out while the first passes make
  // progress: after a reboot they may start many VMs, and an agent killed for
  // a slow start would start them all over again.
  base::Cancellation keepAliveEnd;
  std::optional<std::thread> keepAlive;
  if (watchdog || std::getenv("NOTIFY_SOCKET") != nullptr) {
    // A watchdog of a few microseconds must not make this a busy loop.
    const auto period =
        std::clamp<std::chrono::microseconds>(watchdog ? *watchdog / 2 : kStartExtendEvery,
                                              std::chrono::milliseconds(1), kStartExtendEvery);
    const bool keepingAlive = watchdog.has_value();
    keepAlive.emplace([&keepAliveEnd, &health, period, keepingAlive] {
      while (!keepAliveEnd.WaitUntil(std::chrono::steady_clock::now() + period)) {
        for (const std::string& m : KeepAliveMessages(health, keepingAlive, kStartExtension)) {
          Notify(m.c_str());
        }
      }
    });
  }

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  cancel.Cancel();
  base::LogInfo("compute shutting down");
  Notify("STOPPING=1");
  // Further signals stay blocked and pending: they neither end the process nor
  // shorten this wait.
  running.wait();
  vmLoop.join();
  attLoop.join();
  keepAliveEnd.Cancel();
  if (keepAlive) keepAlive->join();
  base::LogInfo("compute stopped");
  return 0;
}

}  // namespace
}  // namespace compute::cmd

int main(int argc, char** argv) { return compute::cmd::run(argc, argv); }
