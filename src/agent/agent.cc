#include "agent/agent.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/deaths.h"
#include "agent/health.h"
#include "agent/loops.h"
#include "agent/metrics.h"
#include "agent/notify.h"
#include "agent/passes.h"
#include "agent/restarts.h"
#include "agent/runners.h"
#include "agent/stopper.h"
#include "base/log.h"
#include "base/path.h"
#include "console/keeper.h"
#include "cplclient/client.h"
#include "cplclient/redact.h"
#include "host/observer.h"
#include "host/vm_cgroups.h"
#include "qemu/cloudinit.h"
#include "store/attachment_store.h"
#include "store/vm_store.h"

namespace compute::agent {
namespace {

// How often, until the first passes end, the start-up time-out is pushed out,
// and by how much each time.
constexpr std::chrono::microseconds kStartExtendEvery = std::chrono::seconds(10);
constexpr std::chrono::microseconds kStartExtension = std::chrono::seconds(30);

cplclient::Client makeClient(const config::Config& cfg) {
  cplclient::GlobalInit();
  cplclient::Limits limits;
  if (cfg.CPL.MaxResponseBytes) {
    limits.MaxResponseBytes = static_cast<size_t>(*cfg.CPL.MaxResponseBytes);
  }
  if (cfg.CPL.MaxRecords) limits.MaxRecords = static_cast<size_t>(*cfg.CPL.MaxRecords);
  return cplclient::Client::New(cfg.CPL.ServiceURL, cfg.CPL.ServiceToken, limits);
}

// From here SIGINT and SIGTERM are taken by sigwait alone; every thread
// started later inherits the mask, and children get a clean one.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A parent may have left them ignored (a shell's background job): ignored
  // signals are discarded before sigwait could see them.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  return stopSignals;
}

// Load read the address; what is left is whether it can be bound. Only with
// the stop signals blocked: the serving threads inherit the mask, and a
// SIGTERM taken by one of them would end the agent at once.
Result<std::unique_ptr<Metrics>> serveMetrics(const config::Config& cfg, std::string_view version,
                                              std::optional<host::VMCgroups> cgroups) {
  if (!cfg.Metrics.Address) return Fail("not read from the configuration");
  return Metrics::Serve(cfg.Metrics.Address->Host, cfg.Metrics.Address->Port, version,
                        std::move(cgroups));
}

// The VM pass tells the metrics of each VM only when they are served.
VMNotes vmNotes(const config::Config& cfg, const std::unique_ptr<Metrics>& metrics) {
  if (cfg.Metrics.Listen.empty()) return {};
  return {.started =
              [&metrics](const std::string& ownerID, std::chrono::nanoseconds took, bool restart) {
                if (metrics) metrics->VMStarted(ownerID, took, restart);
              },
          .ended =
              [&metrics](const std::vector<domain::ComputeVM>& held, const host::VMView& view) {
                if (metrics) metrics->VMPassEnded(held, view);
              }};
}

// Keep-alives at half the watchdog interval, also while the last passes
// finish during the shutdown. Until the agent is ready, the same thread pushes
// the manager's start-up time-out out while the first passes make progress:
// after a reboot they may start many VMs, and an agent killed for a slow start
// would start them all over again.
std::optional<std::thread> keepAlive(const Health& health,
                                     std::optional<std::chrono::microseconds> watchdog,
                                     const base::Cancellation& end) {
  if (!watchdog && std::getenv("NOTIFY_SOCKET") == nullptr) return std::nullopt;
  // A watchdog of a few microseconds must not make this a busy loop.
  const auto period =
      std::clamp<std::chrono::microseconds>(watchdog ? *watchdog / 2 : kStartExtendEvery,
                                            std::chrono::milliseconds(1), kStartExtendEvery);
  const bool keepingAlive = watchdog.has_value();
  return std::thread([&end, &health, period, keepingAlive] {
    while (!end.WaitUntil(std::chrono::steady_clock::now() + period)) {
      for (const std::string& m : KeepAliveMessages(health, keepingAlive, kStartExtension)) {
        Notify(m.c_str());
      }
    }
  });
}

// VMs made by an earlier version left their seed readable by all; their QEMU
// runs as this account, so tightening it changes nothing for them.
// What a confined VM sees of the agent's files: the work directory with its
// own directory alone, the base image read-only, and not the configuration:
// its directory, or the file alone where that directory also holds the VMs'
// files or the base image.
qemu::Confinement confinement(const config::Config& cfg) {
  if (!cfg.VM.Confined()) return {};
  qemu::Confinement c{.Strict = true,
                      .WorkDirRoot = cfg.VM.WorkDirRoot,
                      .BaseImagePath = cfg.VM.BaseImagePath,
                      .DiskRoots = cfg.VM.DiskRoots};
  if (cfg.Source.empty()) return c;
  std::error_code ec;
  const std::string file = base::CleanPath(std::filesystem::absolute(cfg.Source, ec).string());
  if (ec) return c;
  const std::string dir = base::DirName(file);
  const bool shared = dir == "/" || base::PathWithin(cfg.VM.WorkDirRoot, dir) ||
                      base::PathWithin(cfg.VM.BaseImagePath, dir);
  c.Hidden = shared ? file : dir;
  return c;
}

void makeSeedsPrivate(const std::string& workDirRoot) {
  Result<std::vector<std::string>> names = host::ListVMDirs(workDirRoot);
  if (!names) return;  // no root yet: nothing made
  for (const std::string& name : *names) {
    Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot, name);
    if (!dir) continue;
    Result<bool> changed = qemu::MakeSeedPrivate(*dir);
    if (!changed) {
      base::LogWarn("vm dir not made private", {{"dir", dir->Path()}, {"err", changed.error()}});
    } else if (*changed) {
      base::LogInfo("vm dir made private", {{"dir", dir->Path()}});
    }
  }
}

}  // namespace

void PrepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  // Every pass allocates and frees about the same few megabytes (the lists,
  // their text, the report). With glibc's defaults the loops' arenas hand
  // that memory back after each pass and fault it in again in the next, which
  // cost as much as the pass's own work; keep it instead. Memory then stays at
  // the largest pass's need, which is the peak anyway.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

int Run(const config::Config& cfg, std::string_view version) {
  makeSeedsPrivate(cfg.VM.WorkDirRoot);
  store::VMStore vmStore(base::JoinPath({cfg.VM.WorkDirRoot, store::VMStore::kFileName}));
  store::AttachmentStore attStore(
      base::JoinPath({cfg.VM.WorkDirRoot, store::AttachmentStore::kFileName}));
  cplclient::Client cpl = makeClient(cfg);
  // Made only when asked for; the hooks below look at it.
  std::unique_ptr<Metrics> metrics;
  if (!cfg.Metrics.Listen.empty()) {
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
  auto stepDone = [&health, &metrics](Loop loop) {
    return [&health, &metrics, loop](reconcile::Step step, bool ok) {
      health.StepEnded(loop);
      if (metrics) metrics->StepEnded(step, ok);
    };
  };
  // Cancelled with the agent's stop: the stops then no longer wait for guests.
  base::Cancellation hurry;
  // Wakes the VM loop between its ticks: a QEMU ended, a stop ended.
  base::Kick vmKick;
  HostVMRunner vmRunner(cfg.VM.BaseImagePath, cfg.VM.WorkDirRoot,
                        {.Emulate = cfg.VM.Emulates(),
                         .StartTimeout = cfg.VM.StartTimeout(),
                         .PowerDownTimeout = cfg.VM.ShutdownTimeout(),
                         .AppendConsole = cfg.VM.ConsoleBound() > 0,
                         .Confine = confinement(cfg)},
                        &hurry);
  // The stops of dropped VMs, beside the VM passes; their end wakes the loop
  // so that the records go and the report follows.
  Stopper stopper([&vmRunner](const std::string& ownerID) { return vmRunner.Stop(ownerID); },
                  [&vmKick] { vmKick.Raise(); });
  RestartBackoff restarts(cfg.VM.RestartBackoffMax(), base::RealClock());
  // Made only when the consoles are bounded; the VM pass tells it what it holds.
  std::unique_ptr<console::Keeper> keeper;
  // Made only when dead VMs are started again; told the same.
  std::unique_ptr<DeathWatch> deaths;
  HostAttachmentRunner attRunner(
      {.WorkDirRoot = cfg.VM.WorkDirRoot,
       .BaseImagePath = cfg.VM.BaseImagePath,
       .ConfigPath = cfg.Source,
       .DiskRoots = cfg.VM.DiskRoots},
      cfg.VM.Confined(), [&stopper](const std::string& vmID) { return stopper.IsGoing(vmID); });
  // What the VM loop holds, for the attachment loop.
  HeldOwners heldVMs;
  // One observer per loop: each keeps what it learnt across its own passes.
  host::HostObserver vmHost(cfg.VM.WorkDirRoot);
  host::HostObserver attHost(cfg.VM.WorkDirRoot);
  const VMPassParts vmParts{
      .cpl = cpl,
      .store = vmStore,
      .runner = vmRunner,
      .observer = vmHost,
      .restartDead = cfg.VM.RestartsDeadVMs(),
      .stepDone = stepDone(Loop::kVM),
      .startsAtOnce = cfg.VM.StartsAtOnce(),
      .vmNotes = vmNotes(cfg, metrics),
      .vmsHeld =
          [&keeper, &heldVMs, &deaths, &restarts,
           &metrics](const std::vector<domain::ComputeVM>& held) {
            const std::vector<std::pair<std::string, base::TimePoint>> waiting = restarts.Waiting();
            std::vector<std::string> waitingOwners;
            for (const auto& [owner, until] : waiting) waitingOwners.push_back(owner);
            heldVMs.Set(held, waitingOwners);
            if (keeper) keeper->SetHeld(held);
            if (deaths) deaths->SetHeld(held);
            if (metrics) metrics->VMRestartWaits(waiting);
          },
      .stops = &stopper,
      .restarts = cfg.VM.RestartsDeadVMs() ? &restarts : nullptr};
  const AttachmentPassParts attParts{
      .cpl = cpl,
      .store = attStore,
      .runner = attRunner,
      .observer = attHost,
      .restartDead = cfg.VM.RestartsDeadVMs(),
      .stepDone = stepDone(Loop::kAttachment),
      .vmHeld = [&heldVMs](const std::string& vmID) { return heldVMs.Contains(vmID); }};

  sigset_t stopSignals = blockStopSignals();
  if (!cfg.Metrics.Listen.empty()) {
    // The VMs' CPU time and memory come from the cgroups of the user manager
    // the agent runs under; without one (no systemd, or a stand-in for it)
    // those series are absent, which is said once.
    Result<host::VMCgroups> cgroups = host::VMCgroups::Find(
        std::string(host::VMCgroups::kSelfCgroupFile), std::string(host::VMCgroups::kCgroupRoot));
    Result<std::unique_ptr<Metrics>> served =
        serveMetrics(cfg, version, cgroups ? std::optional(*cgroups) : std::nullopt);
    if (!served) {
      base::LogError("metrics listen failed",
                     {{"err", Wrap(served.error(), "metrics.listen").error()}});
      return 1;
    }
    metrics = std::move(*served);
    base::LogInfo("metrics listening", {{"addr", metrics->Address()}});
    if (cgroups) {
      base::LogInfo("vm cgroups found", {{"slice", cgroups->Slice()}});
    } else {
      base::LogInfo("vm cgroups not found; no cpu or memory per vm", {{"why", cgroups.error()}});
    }
  }

  // Its thread, too, must inherit the blocked stop signals.
  if (cfg.VM.ConsoleBound() > 0) {
    Result<std::unique_ptr<console::Keeper>> started =
        console::Keeper::Start(cfg.VM.WorkDirRoot, cfg.VM.ConsoleBound());
    if (started) {
      keeper = std::move(*started);
    } else {
      // The VMs matter more than their consoles: they are managed all the same.
      base::LogWarn("vm consoles not bounded", {{"err", started.error()}});
    }
  }

  // Its thread, too, must inherit the blocked stop signals.
  if (cfg.VM.RestartsDeadVMs()) {
    Result<std::unique_ptr<DeathWatch>> started = DeathWatch::Start(
        cfg.VM.WorkDirRoot, [&stopper, &vmKick](const std::string& ownerID, pid_t pid) {
          // A QEMU that a stop ends has not died.
          if (stopper.IsGoing(ownerID)) return;
          base::LogInfo("vm qemu ended", {{"ownerId", ownerID}, {"pid", pid}});
          vmKick.Raise();
        });
    if (started) {
      deaths = std::move(*started);
    } else {
      // The passes still find dead VMs, at their own pace.
      base::LogWarn("vm deaths not watched", {{"err", started.error()}});
    }
  }

  const auto interval = cfg.SyncInterval();
  base::LogInfo("compute ready", {{"syncInterval", interval},
                                  {"cpl", cplclient::RedactedURL(cfg.CPL.ServiceURL)},
                                  {"workDir", cfg.VM.WorkDirRoot}});

  // Each pass as the health record and the metrics see it.
  auto watched = [&health, &metrics](Loop loop, auto pass) {
    return [&health, &metrics, loop, pass] {
      health.PassStarted(loop);
      const auto start = std::chrono::steady_clock::now();
      const PassReport report = pass();
      if (metrics) {
        metrics->PassEnded(loop, report.Outcome, std::chrono::steady_clock::now() - start,
                           report.Held);
      }
      if (health.PassEnded(loop)) Notify("READY=1");
      return report.Outcome;
    };
  };
  // Each loop draws its own random waits; all zero without the pacing keys.
  auto pacing = [&](std::string name, cplclient::List list) {
    return Pacing{.name = std::move(name),
                  .splay = cfg.Splay(),
                  .backoffMax = cfg.BackoffMax(),
                  .retryAfter = [&cpl, list]() -> std::optional<std::chrono::nanoseconds> {
                    return cpl.RetryAfter(list);
                  },
                  .uniform = RandomUniform()};
  };
  base::Cancellation cancel;
  std::latch running(2);
  std::thread vmLoop([&] {
    VMPassState vmState;  // the lists and sets kept from pass to pass
    Pacing vmPacing = pacing("vm", cplclient::List::kVMs);
    vmPacing.kick = &vmKick;
    vmPacing.wakeAt = [&restarts] { return restarts.NextEnd(); };
    RunPacedLoop(interval, cancel, watched(Loop::kVM, [&] { return RunVMTick(vmParts, vmState); }),
                 vmPacing);
    running.count_down();
  });
  std::thread attLoop([&] {
    RunPacedLoop(interval, cancel,
                 watched(Loop::kAttachment, [&] { return RunAttachmentTick(attParts); }),
                 pacing("attachment", cplclient::List::kAttachments));
    running.count_down();
  });
  base::Cancellation keepAliveEnd;
  std::optional<std::thread> keepingAlive = keepAlive(health, watchdog, keepAliveEnd);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  cancel.Cancel();
  // The stops under way go the hard way now: the agent's own stop takes
  // seconds, not a guest's power-down.
  hurry.Cancel();
  vmKick.Raise();
  base::LogInfo("compute shutting down");
  Notify("STOPPING=1");
  // Further signals stay blocked and pending: they neither end the process nor
  // shorten this wait.
  running.wait();
  vmLoop.join();
  attLoop.join();
  // The last stops end, and their VMs leave the state file.
  stopper.Wait();
  reconcile::StopsEnded(stopper.TakeEnded(), vmStore, stepDone(Loop::kVM));
  // No pass tells them anything more.
  deaths.reset();
  keeper.reset();
  keepAliveEnd.Cancel();
  if (keepingAlive) keepingAlive->join();
  base::LogInfo("compute stopped");
  return 0;
}

}  // namespace compute::agent
