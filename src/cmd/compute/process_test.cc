// The compute binary as a process: command line, start-up, passes against the
// development control plane, and the orderly shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hostsim/sim_env.h"
#include "support/child.h"
#include "support/files.h"

namespace compute::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Lines;
using testsupport::ReadAll;
using testsupport::WaitFor;
using testsupport::WriteFile;

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Index of the first line holding part after line `from`, or -1.
int lineOf(const std::vector<std::string>& lines, std::string_view part, int from = -1) {
  for (int i = from + 1; i < static_cast<int>(lines.size()); ++i) {
    if (has(lines[i], part)) return i;
  }
  return -1;
}

int countOf(const std::string& text, std::string_view part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ComputeProcess : public ::testing::Test {
 protected:
  std::string compute() const { return testsupport::BuildDir() + "/compute"; }
  std::string out() const { return ReadAll(dir_ / "out"); }
  std::string err() const { return ReadAll(dir_ / "err"); }

  // Runs the binary to its end (it must end by itself) and returns its status.
  int runToEnd(std::vector<std::string> args) {
    args.insert(args.begin(), compute());
    Child c(args, dir_ / "out", dir_ / "err");
    std::optional<int> status = c.Wait();
    EXPECT_TRUE(status) << "compute did not exit";
    return status.value_or(-1);
  }

  // Starts the development control plane serving desired (a JSON object).
  void startCpl(const std::string& desired, const std::string& token = "") {
    WriteFile(dir_ / "desired.json", desired);
    std::vector<std::string> args = {testsupport::BuildDir() + "/cpl-dev",
                                     "-desired",
                                     dir_ / "desired.json",
                                     "-received",
                                     dir_.path(),
                                     "-port-file",
                                     dir_ / "port"};
    if (!token.empty()) {
      args.push_back("-token");
      args.push_back(token);
    }
    cpl_.emplace(args, dir_ / "cpl.out", dir_ / "cpl.err");
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(dir_ / "port").empty(); }))
        << ReadAll(dir_ / "cpl.err");
    url_ = "http://127.0.0.1:" + ReadAll(dir_ / "port");
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == ' ')) url_.pop_back();
  }

  std::string writeConfig(const std::string& url, int intervalMs, const std::string& token = "") {
    std::string text = "vm:\n  baseImagePath: " + dir_ / "base.qcow2" +
                       "\n  workDirRoot: " + dir_ / "work" + "\ncpl:\n  serviceUrl: \"" + url +
                       "\"\n  syncIntervalMs: " + std::to_string(intervalMs) +
                       "\n  serviceToken: \"" + token + "\"\n";
    WriteFile(dir_ / "config.yaml", text);
    return dir_ / "config.yaml";
  }

  void startAgent(const std::string& configPath) {
    agent_.emplace(std::vector<std::string>{compute(), "-config", configPath}, dir_ / "out",
                   dir_ / "err");
  }

  bool waitOut(std::string_view part, int count = 1) {
    return WaitFor([&] { return countOf(out(), part) >= count; });
  }

  // Ends the agent with SIGTERM and returns its status.
  int stopAgent() {
    agent_->Signal(SIGTERM);
    std::optional<int> status = agent_->Wait();
    EXPECT_TRUE(status) << "compute did not stop:\n" << out();
    return status.value_or(-1);
  }

  testsupport::TempDir dir_;
  std::optional<Child> cpl_;
  std::optional<Child> agent_;
  std::string url_;
};

TEST_F(ComputeProcess, HelpPrintsUsageAndExitsZero) {
  for (std::string flag : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(runToEnd({flag}), 0);
    EXPECT_EQ(out(), "");
    EXPECT_TRUE(has(err(), "-config string\n    \tpath to config.yaml (default \"config.yaml\")"))
        << err();
  }
}

TEST_F(ComputeProcess, BadCommandLineExitsTwoBeforeAnyLogLine) {
  EXPECT_EQ(runToEnd({"-verbose"}), 2);
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(has(err(), "flag provided but not defined: -verbose\nUsage of ")) << err();
  EXPECT_EQ(runToEnd({"-config"}), 2);
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(has(err(), "flag needs an argument: -config\n")) << err();
}

TEST_F(ComputeProcess, ConfigFailuresLogAndExitOne) {
  EXPECT_EQ(runToEnd({"-config", dir_ / "missing.yaml"}), 1);
  std::vector<std::string> lines = Lines(out());
  ASSERT_EQ(lines.size(), 2u) << out();
  EXPECT_TRUE(has(lines[0], " level=INFO msg=\"compute starting\" version=")) << lines[0];
  EXPECT_TRUE(has(lines[1], " level=ERROR msg=\"config load failed\" err=\"read config: open " +
                                dir_ / "missing.yaml" + ": No such file or directory\""))
      << lines[1];

  writeConfig("http://127.0.0.1:1", 0);
  EXPECT_EQ(runToEnd({"--config=" + dir_ / "config.yaml"}), 1);
  EXPECT_TRUE(has(out(), "msg=\"config load failed\" err=\"cpl.syncIntervalMs must be > 0\""))
      << out();
}

TEST_F(ComputeProcess, SyncsBothListsAndStopsInOrderOnSigterm) {
  startCpl(R"({"vms": [], "attachments": []})", "tok-7f3a");
  startAgent(writeConfig(url_, 1500, "tok-7f3a"));
  ASSERT_TRUE(waitOut("msg=\"vm sync tick ok\"", 2)) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync tick ok\"", 2)) << out();
  EXPECT_EQ(stopAgent(), 0);

  std::string log = out();
  std::vector<std::string> lines = Lines(log);
  EXPECT_TRUE(has(lines.at(0), "msg=\"compute starting\""));
  EXPECT_TRUE(has(lines.at(1), "level=INFO msg=\"compute ready\" syncInterval=1.5s cpl=" + url_ +
                                   " workDir=" + dir_ / "work"))
      << lines.at(1);
  EXPECT_TRUE(has(log, "msg=\"vm sync: got from cpl\" n=0"));
  EXPECT_TRUE(has(log, "msg=\"vm reconcile plan\" create=0 delete=0"));
  EXPECT_TRUE(has(log, "msg=\"vm sync tick ok\" sent=0 duration="));
  EXPECT_TRUE(has(log, "msg=\"attachment sync tick ok\" sent=0 duration="));
  int down = lineOf(lines, "msg=\"compute shutting down\"");
  int stopped = lineOf(lines, "msg=\"compute stopped\"");
  ASSERT_GE(down, 0);
  EXPECT_EQ(stopped, static_cast<int>(lines.size()) - 1);
  EXPECT_FALSE(has(log, "tok-7f3a")) << "the service token was logged";
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("time=")) << line;
  }
  // What the control plane received: the empty lists, as JSON arrays.
  EXPECT_EQ(ReadAll(dir_ / "vms.json"), "[]");
  EXPECT_EQ(ReadAll(dir_ / "attachments.json"), "[]");
}

TEST_F(ComputeProcess, WrongTokenFailsEveryPassWithoutEndingTheAgent) {
  startCpl(R"({"vms": []})", "right");
  startAgent(writeConfig(url_, 200, "wrong"));
  ASSERT_TRUE(waitOut("msg=\"vm sync: get failed\"", 2)) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync: get failed\"", 2)) << out();
  EXPECT_EQ(stopAgent(), 0);
  EXPECT_TRUE(has(out(), "err=\"GET /api/v1/vm/compute/all: status 401: ")) << out();
  EXPECT_FALSE(has(out(), "msg=\"vm reconcile plan\""));
  EXPECT_FALSE(has(out(), "wrong"));
}

TEST_F(ComputeProcess, EmptyServiceUrlStartsAndLogsGetFailures) {
  startAgent(writeConfig("", 200));
  ASSERT_TRUE(waitOut("msg=\"vm sync: get failed\"", 2)) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync: get failed\"", 2)) << out();
  EXPECT_EQ(stopAgent(), 0);
  EXPECT_TRUE(has(out(), "msg=\"compute ready\" syncInterval=200ms cpl=\"\" ")) << out();
  EXPECT_TRUE(has(out(), "err=\"build GET /api/v1/vm/compute/all: ")) << out();
}

TEST_F(ComputeProcess, PasswordInTheServiceUrlIsNeverLogged) {
  startAgent(writeConfig("http://agent:hunter2@127.0.0.1:1/cpl", 200));
  ASSERT_TRUE(waitOut("msg=\"vm sync: get failed\"")) << out();
  EXPECT_EQ(stopAgent(), 0);
  EXPECT_TRUE(has(out(),
                  "msg=\"compute ready\" syncInterval=200ms "
                  "cpl=http://agent:xxxxx@127.0.0.1:1/cpl "))
      << out();
  EXPECT_FALSE(has(out(), "hunter2")) << out();
}

TEST_F(ComputeProcess, SigtermDuringASlowGetLetsThePassFinish) {
  startCpl(R"({"vms": [], "attachments": [], "delayMs": 3000})");
  startAgent(writeConfig(url_, 60000));
  // Both first GETs are under way once the control plane has logged them.
  ASSERT_TRUE(WaitFor([&] { return countOf(ReadAll(dir_ / "cpl.out"), "GET") >= 2; }))
      << ReadAll(dir_ / "cpl.out");
  agent_->Signal(SIGTERM);
  ASSERT_TRUE(waitOut("msg=\"compute shutting down\"")) << out();
  agent_->Signal(SIGINT);  // absorbed
  std::optional<int> status = agent_->Wait();
  ASSERT_TRUE(status) << out();
  EXPECT_EQ(*status, 0);

  std::vector<std::string> lines = Lines(out());
  int down = lineOf(lines, "msg=\"compute shutting down\"");
  int vmDone = lineOf(lines, "msg=\"vm sync tick ok\"");
  int attDone = lineOf(lines, "msg=\"attachment sync tick ok\"");
  int stopped = lineOf(lines, "msg=\"compute stopped\"");
  ASSERT_GE(down, 0);
  EXPECT_GT(vmDone, down) << out();  // the pass in flight ran to its end after the signal
  EXPECT_GT(attDone, down) << out();
  EXPECT_GT(stopped, std::max(vmDone, attDone)) << out();
  EXPECT_EQ(countOf(out(), "msg=\"vm sync: got from cpl\""), 1);  // no pass after cancellation
}

TEST_F(ComputeProcess, SighupKeepsItsDefaultEffect) {
  startAgent(writeConfig("", 60000));
  ASSERT_TRUE(waitOut("msg=\"compute ready\"")) << out();
  agent_->Signal(SIGHUP);
  EXPECT_FALSE(agent_->Wait());  // ended by the signal, not by an exit
  EXPECT_FALSE(has(out(), "compute shutting down"));
}

TEST_F(ComputeProcess, RecordsFlowFromTheStateFilesBackToTheControlPlane) {
  // Stored records that the control plane still lists are reported back; the
  // surplus VM is stopped and forgotten, the surplus disk (its VM has no QMP
  // socket) counts as detached; the new VM (no base image) and the new disk
  // (no running VM) fail and are not recorded.
  hostsim::Sim sim(dir_ / "units");
  std::filesystem::create_directories(dir_ / "work");
  const std::string vm =
      "  status:\n    id: {id}\n    memorymb: null\n    cpucores: null\n"
      "    port: {port}\n    createdat: \"\"\n    updatedat: \"\"\n"
      "    phase: RUNNING\n  ownerid: {owner}\n";
  auto vmRecord = [&](std::string id, std::string port, std::string owner) {
    std::string out =
        "- spec:\n    name: web\n    memorymb: 128\n    cpucores: 1\n"
        "    login: alice\n    password: pw\n" +
        vm;
    out.replace(out.find("{id}"), 4, id);
    out.replace(out.find("{port}"), 6, port);
    out.replace(out.find("{owner}"), 7, owner);
    return out;
  };
  WriteFile(dir_ / "work/vms.yml",
            vmRecord("vm-1", "20001", "a1") + vmRecord("vm-2", "20002", "b2"));
  std::filesystem::create_directories(dir_ / "work/b2");
  auto attRecord = [](std::string id) {
    return "- spec:\n    vmid: a1\n    diskid: d-" + id +
           "\n    devicename: null\n    deletedat: null\n    devicepath: /dev/null\n"
           "  status:\n    id: " +
           id +
           "\n    createdat: \"\"\n"
           "    updatedat: 2025-01-31T14:05:09.042000\n    phase: DONE\n  ownerid: t\n";
  };
  WriteFile(dir_ / "work/attachments.yml", attRecord("att-1") + attRecord("att-2"));

  startCpl(R"({"vms": [{"status": {"id": "vm-1"}, "ownerId": "a1"},
                        {"status": {"id": "vm-3"}, "ownerId": "c3"}],
               "attachments": [{"spec": {"vmId": "a1", "diskId": "d-att-1"}, "status": {"id": "att-1"}},
                               {"spec": {"vmId": "a1", "diskId": "d3"}, "status": {"id": "att-3"}}]})");
  startAgent(writeConfig(url_, 60000));
  ASSERT_TRUE(waitOut("msg=\"vm sync tick ok\"")) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync tick ok\"")) << out();
  EXPECT_EQ(stopAgent(), 0);

  std::string log = out();
  EXPECT_TRUE(has(log, "msg=\"vm reconcile plan\" create=1 delete=1")) << log;
  EXPECT_TRUE(has(log, "msg=\"vm start failed\" ownerId=c3 err=")) << log;
  EXPECT_TRUE(has(log, "msg=\"vm deleted\" ownerId=b2")) << log;
  EXPECT_TRUE(has(log, "msg=\"vm sync tick ok\" sent=1 ")) << log;
  EXPECT_TRUE(has(log, "msg=\"attachment reconcile plan\" create=1 delete=1")) << log;
  EXPECT_TRUE(has(log, "msg=\"attach failed\" id=att-3 err=")) << log;
  EXPECT_TRUE(has(log, "msg=\"attachment deleted\" id=att-2")) << log;
  EXPECT_TRUE(has(log, "msg=\"attachment sync tick ok\" sent=1 ")) << log;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work/b2"));

  // The kept VM goes back with the phase the agent reports; the stored file
  // keeps what was stored.
  EXPECT_EQ(
      ReadAll(dir_ / "vms.json"),
      R"([{"spec":{"name":"web","memoryMb":128,"cpuCores":1,"login":"alice","password":"pw"},)"
      R"("status":{"id":"vm-1","port":20001,"phase":"DONE"},"ownerId":"a1"}])");
  EXPECT_EQ(ReadAll(dir_ / "work/vms.yml"), vmRecord("vm-1", "20001", "a1"));
  std::string atts = ReadAll(dir_ / "attachments.json");
  EXPECT_TRUE(has(
      atts, R"("status":{"id":"att-1","updatedAt":"2025-01-31T14:05:09.042000","phase":"DONE"})"))
      << atts;
  EXPECT_FALSE(has(atts, "att-2")) << atts;
  EXPECT_FALSE(has(atts, "att-3")) << atts;
  EXPECT_EQ(ReadAll(dir_ / "work/attachments.yml"), attRecord("att-1"));
}

}  // namespace
}  // namespace compute::cmd
