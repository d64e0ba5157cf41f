#include "support/agent.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "support/files.h"

namespace compute::testsupport {

void AgentHarness::SetDesired(std::string_view json) const {
  WriteFile(Path("desired.json"), std::string(json));
}

std::string AgentHarness::StartCpl(const std::string& token,
                                   const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {
      BuildDir() + "/cpl-dev", "-desired",   Path("desired.json"), "-received",
      Path("received"),        "-port-file", Path("port")};
  if (!token.empty()) {
    args.push_back("-token");
    args.push_back(token);
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  cpl_.emplace(args, Path("cpl.out"), Path("cpl.err"));
  if (!WaitFor([&] { return !ReadAll(Path("port")).empty(); })) {
    ADD_FAILURE() << "cpl-dev did not listen: " << ReadAll(Path("cpl.err"));
    return "";
  }
  std::string port = ReadAll(Path("port"));
  while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
  return "http://127.0.0.1:" + port;
}

std::string AgentHarness::Received(const std::string& name) const {
  return ReadAll(Path("received/" + name));
}

// An unset optional writes no line at all. Order matters: indented keys belong to the last
// top-level key, so every vm setting must be added before "cpl:".
std::string AgentHarness::WriteConfig(const AgentConfig& c) const {
  std::string text =
      "vm:\n  baseImagePath: " + c.BaseImagePath + "\n  workDirRoot: " + c.WorkDirRoot + "\n";
  if (c.RestartPolicy) text += "  restartPolicy: " + *c.RestartPolicy + "\n";
  if (!c.Accelerator.empty()) text += "  accelerator: " + c.Accelerator + "\n";
  if (c.Confinement) text += "  confinement: " + *c.Confinement + "\n";
  if (c.StartTimeoutMs) text += "  startTimeoutMs: " + std::to_string(*c.StartTimeoutMs) + "\n";
  if (c.ConsoleLogMaxBytes) {
    text += "  consoleLogMaxBytes: " + std::to_string(*c.ConsoleLogMaxBytes) + "\n";
  }
  if (c.ShutdownTimeoutMs) {
    text += "  shutdownTimeoutMs: " + std::to_string(*c.ShutdownTimeoutMs) + "\n";
  }
  if (c.RestartBackoffMaxMs) {
    text += "  restartBackoffMaxMs: " + std::to_string(*c.RestartBackoffMaxMs) + "\n";
  }
  text += "cpl:\n  serviceUrl: \"" + c.ServiceURL +
          "\"\n  syncIntervalMs: " + std::to_string(c.SyncIntervalMs) + "\n";
  if (c.ServiceToken) text += "  serviceToken: \"" + *c.ServiceToken + "\"\n";
  if (c.MaxResponseBytes) {
    text += "  maxResponseBytes: " + std::to_string(*c.MaxResponseBytes) + "\n";
  }
  if (c.MaxRecords) text += "  maxRecords: " + std::to_string(*c.MaxRecords) + "\n";
  // This value and backoffMaxMs are strings written as they are, so a test can also supply text
  // that is no number.
  if (c.SplayMs) text += "  splayMs: " + *c.SplayMs + "\n";
  if (c.BackoffMaxMs) text += "  backoffMaxMs: " + *c.BackoffMaxMs + "\n";
  if (c.MetricsListen) text += "metrics:\n  listen: \"" + *c.MetricsListen + "\"\n";
  WriteFile(Path("config.yaml"), text);
  return Path("config.yaml");
}

void AgentHarness::StartAgent(const std::string& configPath, const std::string& outName) {
  // Set first because the child's output paths derive from it. It also outlasts the child, so Out
  // still works after StopAgent.
  outPath_ = Path(outName);
  agent_.emplace(std::vector<std::string>{BuildDir() + "/compute", "-config", configPath}, outPath_,
                 outPath_ + ".err");
}

// Needs a started agent. An empty status means it did not exit by itself, which is recorded as a
// test failure.
std::optional<int> AgentHarness::StopAgent() {
  agent_->Signal(SIGTERM);
  std::optional<int> status = agent_->Wait();
  if (!status) ADD_FAILURE() << "compute did not stop:\n" << Out();
  agent_.reset();
  return status;
}

std::string AgentHarness::Out() const { return ReadAll(outPath_); }

bool AgentHarness::WaitOut(std::string_view piece, int count,
                           std::chrono::milliseconds bound) const {
  // Rereads the whole file on each try, so output from before the call counts too.
  return WaitFor([&] { return CountOf(Out(), piece) >= count; }, bound);
}

}  // namespace compute::testsupport
