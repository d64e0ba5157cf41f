// compute: the agent of one compute host.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/path.h"
#include "cmd/compute/check.h"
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
  if (flags.Bool("check-config")) return checkConfig(flags.Value("config"));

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

  base::Cancellation cancel;
  std::latch running(2);
  std::thread vmLoop([&] {
    RunLoop(interval, cancel, [&] { RunVMTick(cpl, vmStore, vmRunner, restartDead); });
    running.count_down();
  });
  std::thread attLoop([&] {
    RunLoop(interval, cancel, [&] { RunAttachmentTick(cpl, attStore, attRunner, restartDead); });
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
