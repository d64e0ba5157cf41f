// compute: the agent of one compute host.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/flags.h"
#include "base/log.h"
#include "check/check.h"
#include "config/config.h"

namespace compute {
namespace {

// By hand as the account the manager's runtime directory is not in the
// environment; the host programs need it to reach the manager. Set before
// any thread starts.
void useAccountRuntimeDir() {
  if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set != nullptr && *set != '\0') return;
  if (std::optional<std::string> dir = check::UserRuntimeDir("/run/user", ::geteuid())) {
    ::setenv("XDG_RUNTIME_DIR", dir->c_str(), 1);
  }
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
  useAccountRuntimeDir();
  if (flags.Bool("check-config")) return check::CheckConfig(flags.Value("config"));

  agent::PrepareProcess();
  base::LogInfo("compute starting", {{"version", COMPUTE_VERSION}});
  Result<config::Config> cfg = config::Load(flags.Value("config"));
  if (!cfg) {
    base::LogError("config load failed", {{"err", cfg.error()}});
    return 1;
  }
  return agent::Run(*cfg, COMPUTE_VERSION);
}

}  // namespace
}  // namespace compute

int main(int argc, char** argv) { return compute::run(argc, argv); }
