/*
 * Reads a simulated service manager's state from files and stops what it runs. Each unit has a
 * directory under units/ holding cmdline, pid and, once it has failed, result; its output is in
 * journal/. The constructor points the environment at that state, the accessors read the files
 * afresh on each call, and StopAll combines them with systemctl and /proc.
 */
#include "hostsim/sim_env.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "base/subprocess.h"
#include "support/child.h"
#include "support/files.h"

namespace compute::hostsim {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WaitFor;
using namespace std::chrono_literals;

}  // namespace

std::string BinDir() { return testsupport::BuildDir() + "/hostsim/bin"; }

bool ProcessGone(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The state follows the command name in parentheses, which may hold spaces.
  size_t close = stat.rfind(')');
  // The last ')' ends the name even if the name holds one: in "42 (a) b) Z 1" the state is two
  // characters past it.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

Sim::Sim(std::string stateDir)
    : stateDir_(std::move(stateDir)),
      path_("PATH", testsupport::PathWith(BinDir())),
      state_("FAKE_SYSTEMD_STATE", stateDir_),
      noBus_("FAKE_SYSTEMD_NO_BUS", std::nullopt) {
  fs::create_directories(stateDir_);
}

// Runs before the members are destroyed, so systemctl is still looked up on the simulated PATH.
Sim::~Sim() { StopAll(); }

std::string Sim::UnitState(const std::string& unit) const {
  std::string dir = stateDir_ + "/units/" + unit;
  if (!fs::exists(dir)) return "";
  return fs::exists(dir + "/result") ? "failed" : "active";
}

std::vector<std::string> Sim::Cmdline(const std::string& unit) const {
  std::string text = ReadAll(stateDir_ + "/units/" + unit + "/cmdline");
  std::vector<std::string> out;
  std::string arg;
  for (char c : text) {
    // NUL ends each argument, so empty ones are kept and an unterminated tail is dropped.
    if (c == '\0') {
      out.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  return out;
}

pid_t Sim::Pid(const std::string& unit) const {
  return static_cast<pid_t>(std::atol(ReadAll(stateDir_ + "/units/" + unit + "/pid").c_str()));
}

std::string Sim::Journal(const std::string& unit) const {
  return ReadAll(stateDir_ + "/journal/" + unit + ".log");
}

bool Sim::StopAll() {
  std::error_code ec;
  std::vector<std::string> active;
  // With ec, a missing units directory gives an empty loop rather than a throw.
  for (const auto& entry : fs::directory_iterator(stateDir_ + "/units", ec)) {
    std::string unit = entry.path().filename().string();
    if (UnitState(unit) == "active") active.push_back(unit);
  }
  bool allEnded = true;
  for (const std::string& unit : active) {
    // Read before the stop, which may remove the unit's record.
    pid_t pid = Pid(unit);
    const std::vector<std::string> stop = {"systemctl", "--user", "stop", unit};
    (void)base::RunProgram(stop);
    // A pid of 0 must not get through: kill(-0) would signal the test's own process group.
    if (pid > 0 && !WaitFor([&] { return ProcessGone(pid); }, 30s)) {
      ::kill(-pid, SIGKILL);
      if (!WaitFor([&] { return ProcessGone(pid); }, 30s)) allEnded = false;
    }
  }
  return allEnded;
}

}  // namespace compute::hostsim
