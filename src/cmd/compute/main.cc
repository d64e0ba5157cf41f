// compute: the agent of one compute host.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/path.h"
#include "cmd/compute/loops.h"
#include "cmd/compute/passes.h"
#include "cmd/compute/runners.h"
#include "config/config.h"
#include "cplclient/client.h"
#include "cplclient/redact.h"
#include "store/attachment_store.h"
#include "store/vm_store.h"

namespace compute::cmd {
namespace {

int run(int argc, char** argv) {
  base::FlagSet flags(argc > 0 ? argv[0] : "compute");
  flags.Define("config", "config.yaml", "path to config.yaml");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (base::FlagSet::Outcome out = flags.Parse(args); out.exitStatus) {
    std::fputs(out.diagnostics.c_str(), stderr);
    return *out.exitStatus;
  }

  // A peer that closes its end must fail a write, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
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
  const cplclient::Client cpl =
      cplclient::Client::New(cfg->CPL.ServiceURL, cfg->CPL.ServiceToken, limits);
  HostVMRunner vmRunner(cfg->VM.BaseImagePath, cfg->VM.WorkDirRoot);
  HostAttachmentRunner attRunner(cfg->VM.WorkDirRoot);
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

  const auto interval = cfg->SyncInterval();
  base::LogInfo("compute ready", {{"syncInterval", interval},
                                  {"cpl", cplclient::RedactedURL(cfg->CPL.ServiceURL)},
                                  {"workDir", cfg->VM.WorkDirRoot}});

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
    RunPacedLoop(
        interval, cancel, [&] { return RunVMTick(cpl, vmStore, vmRunner, restartDead); },
        pacing("vm", cplclient::List::kVMs));
    running.count_down();
  });
  std::thread attLoop([&] {
    RunPacedLoop(
        interval, cancel, [&] { return RunAttachmentTick(cpl, attStore, attRunner, restartDead); },
        pacing("attachment", cplclient::List::kAttachments));
    running.count_down();
  });

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  cancel.Cancel();
  base::LogInfo("compute shutting down");
  // Further signals stay blocked and pending: they neither end the process nor
  // shorten this wait.
  running.wait();
  vmLoop.join();
  attLoop.join();
  base::LogInfo("compute stopped");
  return 0;
}

}  // namespace
}  // namespace compute::cmd

int main(int argc, char** argv) { return compute::cmd::run(argc, argv); }
