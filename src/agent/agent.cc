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

namespace {

// The agent as cfg describes it: built whole first, then served. Its parts
// refer to each other, so it stays where it was built.
class Agent {
 public:
  explicit Agent(const config::Config& cfg);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Serves until SIGINT or SIGTERM; the exit status.
  int Serve(std::string_view version);

 private:
  // What watches the VMs beside the loops: the metrics server (its failure
  // ends the agent), the console keeper, the death watch. Only with the stop
  // signals blocked: their threads inherit the mask, and a SIGTERM taken by
  // one of them would end the agent at once.
  bool startWatchers(std::string_view version);
  // Both loops and the keep-alives until a stop signal; then the passes in
  // progress and the stops under way end.
  void runUntilStopped(sigset_t& stopSignals);
  // Told of each step of loop's passes.
  reconcile::StepDone stepDone(List loop);
  // Told what became of each VM in a VM pass.
  VMNotes vmNotes();
  // The VM pass ended with held: what the other watchers of the VMs hear.
  void vmPassEnded(const std::vector<domain::ComputeVM>& held, const host::VMView& view);
  // Each loop draws its own random waits; all zero without the pacing keys.
  Pacing pacing(List list);
  // One pass as the health record and the metrics see it.
  PassOutcome watched(List loop, const PassReport& report);

  const config::Config& cfg_;
  store::VMStore vmStore_;
  store::AttachmentStore attStore_;
  cplclient::Client cpl_;
  // Made only when asked for; the hooks look at it.
  std::unique_ptr<Metrics> metrics_;
  // The service manager hears READY=1 once both loops have made a pass, and
  // keep-alives while no pass hangs; a loop waiting for its tick is healthy.
  // Without a watchdog a pass may take as long as it needs.
  std::optional<std::chrono::microseconds> watchdog_;
  Health health_;
  // Cancelled with the agent's stop: the stops then no longer wait for guests.
  base::Cancellation hurry_;
  // Wakes the VM loop between its ticks: a QEMU ended, a stop ended.
  base::Kick vmKick_;
  HostVMRunner vmRunner_;
  // The stops of dropped VMs, beside the VM passes; their end wakes the loop
  // so that the records go and the report follows.
  Stopper stopper_;
  RestartBackoff restarts_;
  // Made only when the consoles are bounded, and only when dead VMs are
  // started again; the VM pass tells them what it holds.
  std::unique_ptr<console::Keeper> keeper_;
  std::unique_ptr<DeathWatch> deaths_;
  HostAttachmentRunner attRunner_;
  // What the VM loop holds, for the attachment loop.
  HeldOwners heldVMs_;
  // One observer per loop: each keeps what it learnt across its own passes.
  host::HostObserver vmHost_;
  host::HostObserver attHost_;
  VMPass vmPass_;
  AttachmentPass attPass_;
};

Agent::Agent(const config::Config& cfg)
    : cfg_(cfg),
      vmStore_(base::JoinPath({cfg.VM.WorkDirRoot, store::VMStore::kFileName})),
      attStore_(base::JoinPath({cfg.VM.WorkDirRoot, store::AttachmentStore::kFileName})),
      cpl_(makeClient(cfg)),
      watchdog_(WatchdogInterval()),
      health_(watchdog_ ? std::chrono::nanoseconds(*watchdog_) : std::chrono::nanoseconds::max(),
              base::RealClock()),
      vmRunner_(cfg.VM.BaseImagePath, cfg.VM.WorkDirRoot, qemu::LaunchOptionsOf(cfg), &hurry_),
      stopper_([this](const std::string& ownerID) { return vmRunner_.Stop(ownerID); },
               [this] { vmKick_.Raise(); }),
      restarts_(cfg.VM.RestartBackoffMax(), base::RealClock()),
      attRunner_({.WorkDirRoot = cfg.VM.WorkDirRoot,
                  .BaseImagePath = cfg.VM.BaseImagePath,
                  .ConfigPath = cfg.Source,
                  .DiskRoots = cfg.VM.DiskRoots},
                 cfg.VM.Confined(),
                 [this](const std::string& vmID) { return stopper_.IsGoing(vmID); }),
      vmHost_(cfg.VM.WorkDirRoot),
      attHost_(cfg.VM.WorkDirRoot),
      vmPass_({.cpl = cpl_,
               .store = vmStore_,
               .runner = vmRunner_,
               .observer = vmHost_,
               .restartDead = cfg.VM.RestartDead(),
               .stepDone = stepDone(List::kVMs),
               .startsAtOnce = cfg.VM.StartsAtOnce(),
               .notes = vmNotes(),
               .stops = &stopper_,
               .restarts = cfg.VM.RestartDead() ? &restarts_ : nullptr}),
      attPass_({.cpl = cpl_,
                .store = attStore_,
                .runner = attRunner_,
                .observer = attHost_,
                .restartDead = cfg.VM.RestartDead(),
                .stepDone = stepDone(List::kAttachments),
                .vmHeld = [this](const std::string& vmID) { return heldVMs_.Contains(vmID); }}) {
  if (cfg.Metrics.Listen.empty()) return;
  cpl_.OnRequest([this](const cplclient::RequestEvent& e) {
    if (metrics_) metrics_->RequestEnded(e);
  });
}

reconcile::StepDone Agent::stepDone(List loop) {
  return [this, loop](reconcile::Step step, bool ok) {
    health_.StepEnded(loop);
    if (metrics_) metrics_->StepEnded(step, ok);
  };
}

VMNotes Agent::vmNotes() {
  VMNotes notes{.ended = [this](const std::vector<domain::ComputeVM>& held,
                                const host::VMView& view) { vmPassEnded(held, view); }};
  // The starts are timed only for the metrics, when they are served.
  if (!cfg_.Metrics.Listen.empty()) {
    notes.started = [this](const std::string& ownerID, std::chrono::nanoseconds took,
                           bool restart) {
      if (metrics_) metrics_->VMStarted(ownerID, took, restart);
    };
  }
  return notes;
}

void Agent::vmPassEnded(const std::vector<domain::ComputeVM>& held, const host::VMView& view) {
  if (metrics_) metrics_->VMPassEnded(held, view);
  const std::vector<std::pair<std::string, base::TimePoint>> waiting = restarts_.Waiting();
  std::vector<std::string> waitingOwners;
  for (const auto& [owner, until] : waiting) waitingOwners.push_back(owner);
  heldVMs_.Set(held, waitingOwners);
  if (keeper_) keeper_->SetHeld(held);
  if (deaths_) deaths_->SetHeld(held);
  if (metrics_) metrics_->VMRestartWaits(waiting);
}

Pacing Agent::pacing(List list) {
  return Pacing{.name = std::string(domain::LoopName(list)),
                .splay = cfg_.Splay(),
                .backoffMax = cfg_.BackoffMax(),
                .retryAfter = [this, list]() -> std::optional<std::chrono::nanoseconds> {
                  return cpl_.RetryAfter(list);
                },
                .uniform = RandomUniform()};
}

PassOutcome Agent::watched(List loop, const PassReport& report) {
  if (metrics_) metrics_->PassEnded(loop, report.Outcome, report.Took, report.Held);
  if (health_.PassEnded(loop)) Notify("READY=1");
  return report.Outcome;
}

bool Agent::startWatchers(std::string_view version) {
  if (!cfg_.Metrics.Listen.empty()) {
    // The VMs' CPU time and memory come from the cgroups of the user manager
    // the agent runs under; without one (no systemd, or a stand-in for it)
    // those series are absent, which is said once.
    Result<host::VMCgroups> cgroups = host::VMCgroups::Find(
        std::string(host::VMCgroups::kSelfCgroupFile), std::string(host::VMCgroups::kCgroupRoot));
    Result<std::unique_ptr<Metrics>> served =
        serveMetrics(cfg_, version, cgroups ? std::optional(*cgroups) : std::nullopt);
    if (!served) {
      base::LogError("metrics listen failed",
                     {{"err", Wrap(served.error(), "metrics.listen").error()}});
      return false;
    }
    metrics_ = std::move(*served);
    base::LogInfo("metrics listening", {{"addr", metrics_->Address()}});
    if (cgroups) {
      base::LogInfo("vm cgroups found", {{"slice", cgroups->Slice()}});
    } else {
      base::LogInfo("vm cgroups not found; no cpu or memory per vm", {{"why", cgroups.error()}});
    }
  }
  if (cfg_.VM.ConsoleBound() > 0) {
    Result<std::unique_ptr<console::Keeper>> started =
        console::Keeper::Start(cfg_.VM.WorkDirRoot, cfg_.VM.ConsoleBound());
    if (started) {
      keeper_ = std::move(*started);
    } else {
      // The VMs matter more than their consoles: they are managed all the same.
      base::LogWarn("vm consoles not bounded", {{"err", started.error()}});
    }
  }
  if (cfg_.VM.RestartDead()) {
    Result<std::unique_ptr<DeathWatch>> started =
        DeathWatch::Start(cfg_.VM.WorkDirRoot, [this](const std::string& ownerID, pid_t pid) {
          // A QEMU that a stop ends has not died.
          if (stopper_.IsGoing(ownerID)) return;
          base::LogInfo("vm qemu ended", {{"ownerId", ownerID}, {"pid", pid}});
          vmKick_.Raise();
        });
    if (started) {
      deaths_ = std::move(*started);
    } else {
      // The passes still find dead VMs, at their own pace.
      base::LogWarn("vm deaths not watched", {{"err", started.error()}});
    }
  }
  return true;
}

void Agent::runUntilStopped(sigset_t& stopSignals) {
  const auto interval = cfg_.SyncInterval();
  base::Cancellation cancel;
  std::latch running(2);
  std::thread vmLoop([&] {
    Pacing vmPacing = pacing(List::kVMs);
    vmPacing.kick = &vmKick_;
    vmPacing.wakeAt = [this] { return restarts_.NextEnd(); };
    RunPacedLoop(
        interval, cancel,
        [this] {
          health_.PassStarted(List::kVMs);
          return watched(List::kVMs, vmPass_.Run());
        },
        vmPacing);
    running.count_down();
  });
  std::thread attLoop([&] {
    RunPacedLoop(
        interval, cancel,
        [this] {
          health_.PassStarted(List::kAttachments);
          return watched(List::kAttachments, attPass_.Run());
        },
        pacing(List::kAttachments));
    running.count_down();
  });
  base::Cancellation keepAliveEnd;
  std::optional<std::thread> keepingAlive = keepAlive(health_, watchdog_, keepAliveEnd);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  cancel.Cancel();
  // The stops under way go the hard way now: the agent's own stop takes
  // seconds, not a guest's power-down.
  hurry_.Cancel();
  vmKick_.Raise();
  base::LogInfo("compute shutting down");
  Notify("STOPPING=1");
  // Further signals stay blocked and pending: they neither end the process nor
  // shorten this wait.
  running.wait();
  vmLoop.join();
  attLoop.join();
  // The last stops end, and their VMs leave the state file.
  stopper_.Wait();
  reconcile::StopsEnded(stopper_.TakeEnded(), vmStore_, stepDone(List::kVMs));
  // No pass tells them anything more.
  deaths_.reset();
  keeper_.reset();
  keepAliveEnd.Cancel();
  if (keepingAlive) keepingAlive->join();
}

int Agent::Serve(std::string_view version) {
  sigset_t stopSignals = blockStopSignals();
  if (!startWatchers(version)) return 1;
  base::LogInfo("compute ready", {{"syncInterval", cfg_.SyncInterval()},
                                  {"cpl", cplclient::RedactedURL(cfg_.CPL.ServiceURL)},
                                  {"workDir", cfg_.VM.WorkDirRoot}});
  runUntilStopped(stopSignals);
  base::LogInfo("compute stopped");
  return 0;
}

}  // namespace

int Run(const config::Config& cfg, std::string_view version) {
  makeSeedsPrivate(cfg.VM.WorkDirRoot);
  Agent agent(cfg);
  return agent.Serve(version);
}

}  // namespace compute::agent
