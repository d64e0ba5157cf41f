// Test support: the agent binary and the development control plane run as
// processes, for the tests of the whole program.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child.h"

namespace compute::testsupport {

// What AgentHarness::WriteConfig puts in config.yaml.
struct AgentConfig {
  std::string BaseImagePath = {};
  std::string WorkDirRoot = {};
  std::string ServiceURL = {};
  int SyncIntervalMs = 0;
  std::optional<std::string> ServiceToken = {};   // absent: no serviceToken line
  std::optional<std::string> RestartPolicy = {};  // absent: no restartPolicy line
  // Tests emulate: a KVM device here may be unable to run a guest.
  std::string Accelerator = "tcg";  // empty: no accelerator line
  // A window that a real QEMU beats on any machine, however loaded; a test of
  // the window itself sets its own. Absent: no startTimeoutMs line.
  std::optional<int64_t> StartTimeoutMs = 60000;
  std::optional<std::string> Confinement = {};      // absent: no confinement line
  std::optional<int64_t> ShutdownTimeoutMs = {};    // absent: no shutdownTimeoutMs line
  std::optional<int64_t> ConsoleLogMaxBytes = {};   // absent: no consoleLogMaxBytes line
  std::optional<int64_t> RestartBackoffMaxMs = {};  // absent: no restartBackoffMaxMs line
  std::optional<int64_t> MaxResponseBytes = {};     // absent: no maxResponseBytes line
  std::optional<int64_t> MaxRecords = {};           // absent: no maxRecords line
  std::optional<std::string> SplayMs = {};          // absent: no splayMs line; else as given
  std::optional<std::string> BackoffMaxMs = {};     // absent: no backoffMaxMs line; else as given
  std::optional<std::string> MetricsListen = {};    // absent: no metrics section
};

// cpl-dev and compute in one directory, which the test owns: cpl-dev serves
// desired.json, keeps what it receives in received/ and its log in cpl.out;
// the agent reads config.yaml and logs to out (or the name StartAgent is
// given), its error output beside it (out.err). The destructor kills what
// still runs.
class AgentHarness {
 public:
  explicit AgentHarness(std::string dir) : dir_(std::move(dir)) {}
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  // dir/name.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Replaces desired.json whole, so that cpl-dev never reads half a file.
  void SetDesired(std::string_view json) const;
  // Starts cpl-dev on desired.json (requests must carry token, if one is
  // given) and waits until it listens; returns its URL, or "" after a failure
  // reported to the test.
  std::string StartCpl(const std::string& token = "",
                       const std::vector<std::string>& extraArgs = {});
  // What cpl-dev received last under name ("vms.json", "attachments.log", ...).
  std::string Received(const std::string& name) const;

  // Writes config.yaml and returns its path.
  std::string WriteConfig(const AgentConfig& c) const;
  // Starts the agent on configPath, its log in outName.
  void StartAgent(const std::string& configPath, const std::string& outName = "out");
  bool AgentStarted() const { return agent_.has_value(); }
  Child& Agent() { return *agent_; }
  // Ends the agent with SIGTERM and forgets it; its exit status, or nullopt
  // (reported to the test with its log) when it did not exit in time.
  std::optional<int> StopAgent();

  // The agent's log so far.
  std::string Out() const;
  // Waits until piece stands count times in the agent's log.
  bool WaitOut(std::string_view piece, int count = 1,
               std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

 private:
  std::string dir_;
  std::string outPath_ = Path("out");
  std::optional<Child> cpl_;
  std::optional<Child> agent_;
};

}  // namespace compute::testsupport
