// Test environment around the service-manager stand-ins: the units a test
// started, and stopping them again.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.h"

namespace compute::hostsim {

// $COMPUTE_BUILD_DIR/hostsim/bin, which holds systemd-run and systemctl.
std::string BinDir();

// Whether process pid has ended (gone, or a zombie not yet reaped).
bool ProcessGone(pid_t pid);

// A simulated user service manager: the stand-ins first on PATH and their
// state in stateDir. Destruction stops every unit still running (SIGKILL to
// its process group if the stop does not end it) and restores the environment.
class Sim {
 public:
  explicit Sim(std::string stateDir);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  const std::string& StateDir() const { return stateDir_; }
  // "active", "failed", or "" when the unit is not loaded. unit ends in ".service".
  std::string UnitState(const std::string& unit) const;
  // The command line the unit runs, as it was started.
  std::vector<std::string> Cmdline(const std::string& unit) const;
  // The pid (and process group) of the unit's command, 0 if none is recorded.
  pid_t Pid(const std::string& unit) const;
  // What the unit's command wrote to stdout and stderr.
  std::string Journal(const std::string& unit) const;
  // Stops every active unit; true when all of them ended.
  bool StopAll();

 private:
  std::string stateDir_;
  testsupport::ScopedEnv path_;
  testsupport::ScopedEnv state_;
  testsupport::ScopedEnv noBus_;
};

}  // namespace compute::hostsim
