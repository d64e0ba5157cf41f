// The compute binary as a process: command line, start-up, passes against the
// development control plane, and the orderly shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hostsim/sim_env.h"
#include "support/agent.h"
#include "support/child.h"
#include "support/env.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/notify_socket.h"
#include "support/scrape.h"

namespace compute::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::AgentConfig;
using testsupport::Child;
using testsupport::CountOf;
using testsupport::Has;
using testsupport::Lines;
using testsupport::ReadAll;
using testsupport::WaitFor;
using testsupport::WriteFile;

// Index of the first line holding part after line `from`, or -1.
int lineOf(const std::vector<std::string>& lines, std::string_view part, int from = -1) {
  for (int i = from + 1; i < static_cast<int>(lines.size()); ++i) {
    if (Has(lines[i], part)) return i;
  }
  return -1;
}

class ComputeProcess : public ::testing::Test {
 protected:
  std::string compute() const { return testsupport::BuildDir() + "/compute"; }
  std::string out() const { return h_.Out(); }
  std::string err() const { return ReadAll(h_.Path("err")); }

  // Runs the binary to its end (it must end by itself) and returns its status.
  int runToEnd(std::vector<std::string> args) {
    args.insert(args.begin(), compute());
    Child c(args, h_.Path("out"), h_.Path("err"));
    std::optional<int> status = c.Wait();
    EXPECT_TRUE(status) << "compute did not exit";
    return status.value_or(-1);
  }

  // Starts the development control plane serving desired (a JSON object).
  void startCpl(const std::string& desired, const std::string& token = "") {
    h_.SetDesired(desired);
    url_ = h_.StartCpl(token);
    ASSERT_FALSE(url_.empty());
  }

  std::string writeConfig(const std::string& url, int intervalMs, const std::string& token = "",
                          std::optional<std::string> restartPolicy = std::nullopt) {
    return h_.WriteConfig({.BaseImagePath = dir_ / "base.qcow2",
                           .WorkDirRoot = dir_ / "work",
                           .ServiceURL = url,
                           .SyncIntervalMs = intervalMs,
                           .ServiceToken = token,
                           .RestartPolicy = std::move(restartPolicy)});
  }

  void startAgent(const std::string& configPath) { h_.StartAgent(configPath); }

  bool waitOut(std::string_view part, int count = 1) { return h_.WaitOut(part, count); }

  // Ends the agent with SIGTERM and returns its status.
  int stopAgent() { return h_.StopAgent().value_or(-1); }

  testsupport::TempDir dir_;
  testsupport::AgentHarness h_{dir_.path()};
  std::string url_;
};

TEST_F(ComputeProcess, HelpPrintsUsageAndExitsZero) {
  for (std::string flag : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(runToEnd({flag}), 0);
    EXPECT_EQ(out(), "");
    EXPECT_TRUE(Has(err(), "-config string\n    \tpath to config.yaml (default \"config.yaml\")"))
        << err();
  }
}

TEST_F(ComputeProcess, BadCommandLineExitsTwoBeforeAnyLogLine) {
  EXPECT_EQ(runToEnd({"-verbose"}), 2);
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(Has(err(), "flag provided but not defined: -verbose\nUsage of ")) << err();
  EXPECT_EQ(runToEnd({"-config"}), 2);
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(Has(err(), "flag needs an argument: -config\n")) << err();
}

TEST_F(ComputeProcess, VersionPrintsNameAndVersionOnly) {
  for (std::string flag : {"-version", "--version", "-version=true"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(runToEnd({flag}), 0);
    EXPECT_EQ(out(), "compute " COMPUTE_VERSION "\n");
    EXPECT_EQ(err(), "");
  }
  EXPECT_EQ(runToEnd({"-version=maybe"}), 2);
  EXPECT_EQ(out(), "");
  EXPECT_TRUE(Has(err(), "invalid boolean value \"maybe\" for -version: parse error\n")) << err();
}

TEST_F(ComputeProcess, CheckConfigReportsEachCheckAndChangesNothing) {
  // The host programs as recording stand-ins, alone on PATH; systemctl answers
  // through the service-manager stand-in.
  hostsim::Sim sim(dir_ / "systemd");
  testsupport::FakeBin bin(dir_ / "bin");
  const std::vector<std::string> programs = {"systemd-run", "systemctl", "qemu-img",
                                             "genisoimage", "openssl",   "socat"};
  for (const std::string& p : programs) bin.Script(p, "exit 0");
  bin.Script("systemctl", "exec '" + hostsim::BinDir() + "/systemctl' \"$@\"");
  testsupport::ScopedEnv path("PATH", dir_ / "bin");
  WriteFile(dir_ / "base.qcow2", std::string("QFI\xfb\0\0\0\3", 8) + std::string(504, '\0'));
  std::filesystem::create_directories(dir_ / "work/a1");
  WriteFile(dir_ / "work/vms.yml", "[]\n");
  const std::string config = writeConfig("http://127.0.0.1:1", 1000, "secret-token");
  const std::vector<std::string> before = testsupport::TreeSnapshot(dir_ / "work");

  EXPECT_EQ(runToEnd({"-check-config", "-config", config}), 0);
  std::vector<std::string> want = {"ok   config: " + config};
  for (const std::string& p : programs)
    want.push_back("ok   program " + p + ": " + bin.Dir() + "/" + p);
  want.push_back("ok   qemu: /usr/bin/qemu-system-x86_64");
  want.push_back("ok   base image: " + dir_ / "base.qcow2");
  want.push_back("ok   work directory: " + dir_ / "work");
  want.push_back("ok   service manager: systemctl --user show-environment answered");
  // The tests' configuration emulates: KVM is not looked at.
  want.push_back("ok   kvm: not used (vm.accelerator: tcg)");
  EXPECT_EQ(Lines(out()), want) << out();
  EXPECT_EQ(err(), "");
  EXPECT_FALSE(Has(out(), "secret-token"));
  // Nothing ran but the probe, and nothing in the work directory changed.
  EXPECT_EQ(bin.Calls(), std::vector<std::string>{"systemctl --user show-environment"});
  EXPECT_EQ(testsupport::TreeSnapshot(dir_ / "work"), before);

  // A failed check: status 1, the failure on its line.
  {
    testsupport::ScopedEnv noBus("FAKE_SYSTEMD_NO_BUS", "1");
    EXPECT_EQ(runToEnd({"--check-config", "--config=" + config}), 1);
    EXPECT_TRUE(Has(out(),
                    "\nFAIL service manager: systemctl --user: exit status 1 (Failed to "
                    "connect to bus: No medium found)\n"))
        << out();
  }
  // A configuration that cannot be loaded: status 1 with the error, no check run.
  bin.ClearCalls();
  EXPECT_EQ(runToEnd({"-check-config", "-config", dir_ / "none.yaml"}), 1);
  EXPECT_TRUE(out().starts_with("FAIL config: read config: ")) << out();
  EXPECT_EQ(Lines(out()).size(), 1u) << out();
  EXPECT_EQ(bin.Calls(), std::vector<std::string>{});
  EXPECT_EQ(testsupport::TreeSnapshot(dir_ / "work"), before);
}

TEST_F(ComputeProcess, ConfigFailuresLogAndExitOne) {
  EXPECT_EQ(runToEnd({"-config", dir_ / "missing.yaml"}), 1);
  std::vector<std::string> lines = Lines(out());
  ASSERT_EQ(lines.size(), 2u) << out();
  EXPECT_TRUE(Has(lines[0], " level=INFO msg=\"compute starting\" version=")) << lines[0];
  EXPECT_TRUE(Has(lines[1], " level=ERROR msg=\"config load failed\" err=\"read config: open " +
                                dir_ / "missing.yaml" + ": No such file or directory\""))
      << lines[1];

  writeConfig("http://127.0.0.1:1", 0);
  EXPECT_EQ(runToEnd({"--config=" + dir_ / "config.yaml"}), 1);
  EXPECT_TRUE(Has(out(), "msg=\"config load failed\" err=\"cpl.syncIntervalMs must be > 0\""))
      << out();
}

TEST_F(ComputeProcess, LinesToTheJournalCarryTheirPriority) {
  // The journal's stream is the output file itself; the same variable naming
  // another file changes nothing.
  WriteFile(h_.Path("out"), "");
  struct stat st {};
  ASSERT_EQ(::stat(h_.Path("out").c_str(), &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  for (const std::string& journal :
       {stream, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)}) {
    SCOPED_TRACE(journal);
    Child c({compute(), "-config", dir_ / "missing.yaml"}, h_.Path("out"), h_.Path("err"),
            {"JOURNAL_STREAM=" + journal});
    ASSERT_EQ(c.Wait(), std::optional<int>(1));
    std::vector<std::string> lines = Lines(out());
    ASSERT_EQ(lines.size(), 2u) << out();
    const bool toJournal = journal == stream;
    EXPECT_EQ(lines[0].starts_with("<6>time="), toJournal) << lines[0];
    EXPECT_EQ(lines[1].starts_with("<3>time="), toJournal) << lines[1];
    EXPECT_TRUE(Has(lines[1], " level=ERROR msg=\"config load failed\"")) << lines[1];
  }
}

TEST_F(ComputeProcess, BadPacingKeysFailTheLoadBeforeAnyLoop) {
  struct Case {
    std::optional<std::string> splayMs, backoffMaxMs;
    std::string err;
  };
  const Case cases[] = {
      {"-1", {}, "err=\"cpl.splayMs must be >= 0\""},
      {{}, "-5", "err=\"cpl.backoffMaxMs must be >= 0\""},
      {"1.5", {}, "cpl.splayMs: expected an integer, found text \\\"1.5\\\""},
      {{}, "'10'", "cpl.backoffMaxMs: expected an integer, found text \\\"10\\\""},
      {{}, "9223372036855", "err=\"cpl.backoffMaxMs must be at most 9223372036854\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const std::string config = h_.WriteConfig({.BaseImagePath = dir_ / "base.qcow2",
                                               .WorkDirRoot = dir_ / "work",
                                               .ServiceURL = "http://127.0.0.1:1",
                                               .SyncIntervalMs = 200,
                                               .SplayMs = c.splayMs,
                                               .BackoffMaxMs = c.backoffMaxMs});
    EXPECT_EQ(runToEnd({"-config", config}), 1);
    std::vector<std::string> lines = Lines(out());
    ASSERT_EQ(lines.size(), 2u) << out();
    EXPECT_TRUE(Has(lines[1], "level=ERROR msg=\"config load failed\" err=")) << lines[1];
    EXPECT_TRUE(Has(lines[1], c.err)) << lines[1];
  }
}

TEST_F(ComputeProcess, PacedLoopsSplayAndBackOffWhileTheControlPlaneFails) {
  // The first four requests get a 503 asking for 1 s; the pauses then lie in [1 s, 1.5 s].
  h_.SetDesired(R"({"vms": [], "attachments": []})");
  url_ = h_.StartCpl("", {"-fail-status", "503", "-retry-after", "1", "-fail-requests", "4"});
  ASSERT_FALSE(url_.empty());
  startAgent(h_.WriteConfig({.BaseImagePath = dir_ / "base.qcow2",
                             .WorkDirRoot = dir_ / "work",
                             .ServiceURL = url_,
                             .SyncIntervalMs = 200,
                             .SplayMs = "300",
                             .BackoffMaxMs = "1500"}));
  ASSERT_TRUE(waitOut("msg=\"vm sync tick ok\"", 2)) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync tick ok\"", 2)) << out();
  EXPECT_EQ(stopAgent(), 0);
  const std::string log = out();
  EXPECT_TRUE(Has(log, "level=INFO msg=\"sync splay\" loop=vm wait=")) << log;
  EXPECT_TRUE(Has(log, "level=INFO msg=\"sync splay\" loop=attachment wait=")) << log;
  // One pause per failed request (each failed GET ends its pass), none after.
  std::vector<std::string> pauses;
  for (const std::string& line : Lines(log)) {
    if (Has(line, "msg=\"sync backing off\"")) pauses.push_back(line);
  }
  EXPECT_EQ(pauses.size(), 4u) << log;
  for (const std::string& line : pauses) EXPECT_TRUE(Has(line, " delay=1")) << line;
  EXPECT_TRUE(Has(log, "msg=\"sync backing off\" loop=vm failures=1 delay=1") ||
              Has(log, "msg=\"sync backing off\" loop=attachment failures=1 delay=1"))
      << log;
  EXPECT_EQ(CountOf(log, "msg=\"vm sync: get failed\"") +
                CountOf(log, "msg=\"attachment sync: get failed\""),
            4);
  // The list cpl-dev tags comes back as 304 once the agent holds it.
  EXPECT_TRUE(Has(ReadAll(h_.Path("cpl.out")), "GET /api/v1/vm/compute/all 304\n"))
      << ReadAll(h_.Path("cpl.out"));
}

TEST_F(ComputeProcess, WithoutThePacingKeysFailuresKeepTheTicks) {
  // A Retry-After of a minute is not honoured: the loops keep their 200 ms ticks.
  h_.SetDesired(R"({"vms": [], "attachments": []})");
  url_ = h_.StartCpl("", {"-fail-status", "503", "-retry-after", "60"});
  ASSERT_FALSE(url_.empty());
  startAgent(writeConfig(url_, 200));
  ASSERT_TRUE(waitOut("msg=\"vm sync: get failed\"", 3)) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync: get failed\"", 3)) << out();
  EXPECT_EQ(stopAgent(), 0);
  EXPECT_FALSE(Has(out(), "sync backing off")) << out();
  EXPECT_FALSE(Has(out(), "sync splay")) << out();
}

TEST_F(ComputeProcess, SyncsBothListsAndStopsInOrderOnSigterm) {
  startCpl(R"({"vms": [], "attachments": []})", "tok-7f3a");
  startAgent(writeConfig(url_, 1500, "tok-7f3a"));
  ASSERT_TRUE(waitOut("msg=\"vm sync tick ok\"", 2)) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync tick ok\"", 2)) << out();
  EXPECT_EQ(stopAgent(), 0);

  std::string log = out();
  std::vector<std::string> lines = Lines(log);
  EXPECT_TRUE(Has(lines.at(0), "msg=\"compute starting\""));
  EXPECT_TRUE(Has(lines.at(1), "level=INFO msg=\"compute ready\" syncInterval=1.5s cpl=" + url_ +
                                   " workDir=" + dir_ / "work"))
      << lines.at(1);
  EXPECT_TRUE(Has(log, "msg=\"vm sync: got from cpl\" n=0"));
  EXPECT_TRUE(Has(log, "msg=\"vm reconcile plan\" create=0 delete=0"));
  EXPECT_TRUE(Has(log, "msg=\"vm sync tick ok\" sent=0 duration="));
  EXPECT_TRUE(Has(log, "msg=\"attachment sync tick ok\" sent=0 duration="));
  int down = lineOf(lines, "msg=\"compute shutting down\"");
  int stopped = lineOf(lines, "msg=\"compute stopped\"");
  ASSERT_GE(down, 0);
  EXPECT_EQ(stopped, static_cast<int>(lines.size()) - 1);
  EXPECT_FALSE(Has(log, "tok-7f3a")) << "the service token was logged";
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("time=")) << line;
  }
  // What the control plane received: the empty lists, as JSON arrays.
  EXPECT_EQ(h_.Received("vms.json"), "[]");
  EXPECT_EQ(h_.Received("attachments.json"), "[]");
}

TEST_F(ComputeProcess, TellsTheServiceManagerReadyKeepAlivesAndStopping) {
  startCpl(R"({"vms": [], "attachments": []})");
  // One pass an hour: after the first passes the loops only wait, which is no
  // reason to withhold the keep-alives.
  const std::string config = writeConfig(url_, 3600000);
  testsupport::NotifySocket manager(dir_ / "notify");
  // WATCHDOG_PID names the agent itself: the shell's process id, which exec keeps.
  Child agent({"/bin/sh", "-c", "WATCHDOG_PID=$$ exec \"$@\"", "sh", compute(), "-config", config},
              h_.Path("out"), h_.Path("out.err"),
              {"NOTIFY_SOCKET=" + manager.Path(), "WATCHDOG_USEC=1000000"});
  ASSERT_TRUE(manager.WaitMessage("READY=1")) << out();
  // Ready only once both first passes have ended.
  EXPECT_TRUE(Has(out(), "msg=\"vm sync tick ok\"")) << out();
  EXPECT_TRUE(Has(out(), "msg=\"attachment sync tick ok\"")) << out();
  ASSERT_TRUE(manager.WaitMessage("WATCHDOG=1", 4)) << out();

  agent.Signal(SIGTERM);
  ASSERT_TRUE(manager.WaitMessage("STOPPING=1")) << out();
  EXPECT_EQ(agent.Wait(), 0);
  const std::vector<std::string> got = manager.Messages();
  EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "STOPPING=1"), 1);
  EXPECT_LT(std::find(got.begin(), got.end(), "READY=1"),
            std::find(got.begin(), got.end(), "STOPPING=1"));
  // The start-up time-out is pushed out only before the agent is ready.
  const auto ready = std::find(got.begin(), got.end(), "READY=1");
  for (auto m = got.begin(); m != got.end(); ++m) {
    const bool extends = *m == "EXTEND_TIMEOUT_USEC=30000000";
    EXPECT_TRUE(*m == "READY=1" || *m == "WATCHDOG=1" || *m == "STOPPING=1" ||
                (extends && m < ready))
        << *m;
  }
  // The log is the one of any run.
  std::vector<std::string> lines = Lines(out());
  EXPECT_EQ(lineOf(lines, "msg=\"compute stopped\""), static_cast<int>(lines.size()) - 1);
}

TEST_F(ComputeProcess, ServesMetricsThatMoveWithThePasses) {
  // A VM whose owner ID no start accepts, and a disk for a VM that does not
  // run: each pass tries both and fails them, before any host program runs.
  startCpl(R"({"vms": [{"spec": {"name": "x"}, "status": {"id": "v1"}, "ownerId": "bad id"}],
               "attachments": [{"spec": {"vmId": "nowhere", "diskId": "d1"},
                                "status": {"id": "a1"}}]})");
  h_.WriteConfig({.BaseImagePath = dir_ / "base.qcow2",
                  .WorkDirRoot = dir_ / "work",
                  .ServiceURL = url_,
                  .SyncIntervalMs = 200,
                  .MetricsListen = "127.0.0.1:0"});
  startAgent(h_.Path("config.yaml"));
  ASSERT_TRUE(waitOut("msg=\"compute ready\"")) << out();
  std::vector<std::string> lines = Lines(out());
  ASSERT_GE(lines.size(), 3u);
  const std::string listening = "level=INFO msg=\"metrics listening\" addr=127.0.0.1:";
  ASSERT_TRUE(Has(lines[1], listening)) << lines[1];
  const int port = testsupport::PortOf(lines[1]);
  ASSERT_GT(port, 0) << lines[1];

  auto value = [&](const std::string& series) {
    std::optional<std::string> text = testsupport::Scrape(port);
    EXPECT_TRUE(text) << "no answer on port " << port;
    return text ? testsupport::SeriesValue(*text, series).value_or(-1) : -1;
  };
  const std::string vmOK = R"(compute_passes_total{loop="vm",result="ok"})";
  const std::string attOK = R"(compute_passes_total{loop="attachment",result="ok"})";
  // Until the VM loop's first pass has said what it holds, the disk waits for
  // its VM, which that pass might start: its tries begin after that pass.
  ASSERT_TRUE(WaitFor([&] {
    return value(vmOK) >= 2 && value(attOK) >= 2 &&
           value("compute_disk_attach_failures_total") >= 2;
  })) << out();
  const std::string text = testsupport::Scrape(port).value_or("");
  auto at = [&](const std::string& series) {
    return testsupport::SeriesValue(text, series).value_or(-1);
  };
  const double vmPasses = at(vmOK);
  // cpl-dev tags its lists: the first GET gets the list, the later ones a 304.
  const double vmGetOK =
      at(R"(compute_cpl_requests_total{method="GET",outcome="ok",path="/api/v1/vm/compute/all"})");
  const double vmGetNotModified = at(
      R"(compute_cpl_requests_total{method="GET",outcome="not_modified",path="/api/v1/vm/compute/all"})");
  EXPECT_GE(vmGetOK, 1);
  EXPECT_GE(vmGetNotModified, 1);
  EXPECT_GE(vmGetOK + vmGetNotModified, vmPasses);
  EXPECT_GE(
      at(R"(compute_cpl_requests_total{method="PUT",outcome="ok",path="/api/v1/attachment/compute/all"})"),
      2);
  EXPECT_GE(
      at(R"(compute_cpl_request_duration_seconds_count{method="GET",path="/api/v1/vm/compute/all"})"),
      vmPasses);
  EXPECT_GE(at(R"(compute_pass_duration_seconds_count{loop="vm"})"), vmPasses);
  EXPECT_GE(at("compute_vm_start_failures_total"), 2);
  EXPECT_EQ(at("compute_vm_starts_total"), at("compute_vm_start_failures_total"));
  EXPECT_GE(at("compute_disk_attach_failures_total"), 2);
  EXPECT_EQ(at("compute_vm_stops_total"), 0);
  EXPECT_EQ(at("compute_vms_held"), 0);
  EXPECT_EQ(at("compute_attachments_held"), 0);
  EXPECT_GT(at(R"(compute_last_ok_pass_timestamp_seconds{loop="vm"})"), 0);
  EXPECT_EQ(at(R"(compute_build_info{version="0.1.0"})"), 1) << text;
  // And they go on moving.
  ASSERT_TRUE(WaitFor([&] { return value(vmOK) > vmPasses; })) << out();
  EXPECT_EQ(stopAgent(), 0);
}

TEST_F(ComputeProcess, MetricsAddressThatCannotServeEndsTheStartWithStatusOne) {
  testsupport::LoopbackListener taken;
  const std::string port = std::to_string(taken.port());
  struct Case {
    std::string listen;
    std::string want;  // the last log line
  };
  const Case cases[] = {
      {"127.0.0.1:" + port,
       "level=ERROR msg=\"metrics listen failed\" err=\"metrics.listen: listen on 127.0.0.1:" +
           port + ": bind: Address already in use\""},
      {"127.0.0.1",
       "level=ERROR msg=\"config load failed\" err=\"metrics.listen: \\\"127.0.0.1\\\": no "
       "port (want host:port, as in 127.0.0.1:9101)\""},
      {"127.0.0.1:99999",
       "level=ERROR msg=\"config load failed\" err=\"metrics.listen: \\\"127.0.0.1:99999\\\": "
       "port \\\"99999\\\" is not a number from 0 to 65535\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    const std::string config = h_.WriteConfig({.BaseImagePath = dir_ / "base.qcow2",
                                               .WorkDirRoot = dir_ / "work",
                                               .ServiceURL = "http://127.0.0.1:1",
                                               .SyncIntervalMs = 1000,
                                               .MetricsListen = c.listen});
    EXPECT_EQ(runToEnd({"-config", config}), 1);
    std::vector<std::string> lines = Lines(out());
    ASSERT_EQ(lines.size(), 2u) << out();
    EXPECT_TRUE(Has(lines[1], c.want)) << lines[1];
  }
}

TEST_F(ComputeProcess, WrongTokenFailsEveryPassWithoutEndingTheAgent) {
  startCpl(R"({"vms": []})", "right");
  startAgent(writeConfig(url_, 200, "wrong"));
  ASSERT_TRUE(waitOut("msg=\"vm sync: get failed\"", 2)) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync: get failed\"", 2)) << out();
  EXPECT_EQ(stopAgent(), 0);
  EXPECT_TRUE(Has(out(), "err=\"GET /api/v1/vm/compute/all: status 401: ")) << out();
  EXPECT_FALSE(Has(out(), "msg=\"vm reconcile plan\""));
  EXPECT_FALSE(Has(out(), "wrong"));
}

TEST_F(ComputeProcess, EmptyServiceUrlStartsAndLogsGetFailures) {
  startAgent(writeConfig("", 200));
  ASSERT_TRUE(waitOut("msg=\"vm sync: get failed\"", 2)) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync: get failed\"", 2)) << out();
  EXPECT_EQ(stopAgent(), 0);
  EXPECT_TRUE(Has(out(), "msg=\"compute ready\" syncInterval=200ms cpl=\"\" ")) << out();
  EXPECT_TRUE(Has(out(), "err=\"build GET /api/v1/vm/compute/all: ")) << out();
}

TEST_F(ComputeProcess, PasswordInTheServiceUrlIsNeverLogged) {
  startAgent(writeConfig("http://agent:hunter2@127.0.0.1:1/cpl", 200));
  ASSERT_TRUE(waitOut("msg=\"vm sync: get failed\"")) << out();
  EXPECT_EQ(stopAgent(), 0);
  EXPECT_TRUE(Has(out(),
                  "msg=\"compute ready\" syncInterval=200ms "
                  "cpl=http://agent:xxxxx@127.0.0.1:1/cpl "))
      << out();
  EXPECT_FALSE(Has(out(), "hunter2")) << out();
}

TEST_F(ComputeProcess, AnswerOverALimitFailsItsPassAndTheAgentGoesOn) {
  // The VM list is short in bytes but has three records; the attachment list
  // has one record in more bytes than allowed.
  startCpl(R"({"vms": [{"ownerId": "a"}, {"ownerId": "b"}, {"ownerId": "c"}],
               "attachments": [{"spec": {"vmId": "a", "diskId": "a-disk-with-a-long-name"},
                                "status": {"id": "an-attachment-with-a-long-identifier"}}]})");
  startAgent(h_.WriteConfig({.BaseImagePath = dir_ / "base.qcow2",
                             .WorkDirRoot = dir_ / "work",
                             .ServiceURL = url_,
                             .SyncIntervalMs = 200,
                             .MaxResponseBytes = 64,
                             .MaxRecords = 2}));
  // A second failed pass of each loop: the first ended the pass, not the agent.
  ASSERT_TRUE(waitOut("msg=\"vm sync: get failed\"", 2)) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync: get failed\"", 2)) << out();
  EXPECT_EQ(stopAgent(), 0);
  std::string log = out();
  EXPECT_TRUE(Has(log,
                  "level=ERROR msg=\"vm sync: get failed\" err=\"decode /api/v1/vm/compute/all: "
                  "more records than the limit of 2\"\n"))
      << log;
  EXPECT_TRUE(Has(log,
                  "level=ERROR msg=\"attachment sync: get failed\" err=\"GET "
                  "/api/v1/attachment/compute/all: answer body over the limit of 64 bytes\"\n"))
      << log;
  EXPECT_FALSE(Has(log, "reconcile plan")) << log;
  EXPECT_FALSE(Has(log, "level=INFO msg=\"vm sync: got from cpl\"")) << log;
  EXPECT_EQ(CountOf(ReadAll(h_.Path("cpl.out")), "PUT"), 0);
}

TEST_F(ComputeProcess, SigtermDuringASlowGetLetsThePassFinish) {
  startCpl(R"({"vms": [], "attachments": [], "delayMs": 3000})");
  startAgent(writeConfig(url_, 60000));
  // Both first GETs are under way once the control plane has logged them.
  ASSERT_TRUE(WaitFor([&] { return CountOf(ReadAll(h_.Path("cpl.out")), "GET") >= 2; }))
      << ReadAll(h_.Path("cpl.out"));
  h_.Agent().Signal(SIGTERM);
  ASSERT_TRUE(waitOut("msg=\"compute shutting down\"")) << out();
  h_.Agent().Signal(SIGINT);  // absorbed
  std::optional<int> status = h_.Agent().Wait();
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
  EXPECT_EQ(CountOf(out(), "msg=\"vm sync: got from cpl\""), 1);  // no pass after cancellation
}

TEST_F(ComputeProcess, SighupKeepsItsDefaultEffect) {
  startAgent(writeConfig("", 60000));
  ASSERT_TRUE(waitOut("msg=\"compute ready\"")) << out();
  h_.Agent().Signal(SIGHUP);
  EXPECT_FALSE(h_.Agent().Wait());  // ended by the signal, not by an exit
  EXPECT_FALSE(Has(out(), "compute shutting down"));
}

TEST_F(ComputeProcess, RecordsFlowFromTheStateFilesBackToTheControlPlane) {
  // With the state files trusted (no QEMU runs here, so the default policy
  // would start the stored VM again): stored records that the control plane
  // still lists are reported back; the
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
  startAgent(writeConfig(url_, 60000, "", "never"));
  // b2's stop runs beside the pass that began it, which still reports it;
  // its end brings the pass that no longer does.
  ASSERT_TRUE(waitOut("msg=\"vm sync tick ok\" sent=1 ")) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment sync tick ok\"")) << out();
  EXPECT_EQ(stopAgent(), 0);

  std::string log = out();
  EXPECT_TRUE(Has(log, "msg=\"vm reconcile plan\" create=1 delete=1")) << log;
  EXPECT_TRUE(Has(log, "msg=\"vm stopping\" ownerId=b2")) << log;
  EXPECT_TRUE(Has(log, "msg=\"vm start failed\" ownerId=c3 err=")) << log;
  EXPECT_TRUE(Has(log, "msg=\"vm deleted\" ownerId=b2")) << log;
  EXPECT_TRUE(Has(log, "msg=\"vm sync tick ok\" sent=1 ")) << log;
  EXPECT_TRUE(Has(log, "msg=\"attachment reconcile plan\" create=1 delete=1")) << log;
  EXPECT_TRUE(Has(log, "msg=\"attach failed\" id=att-3 err=")) << log;
  EXPECT_TRUE(Has(log, "msg=\"attachment deleted\" id=att-2")) << log;
  EXPECT_TRUE(Has(log, "msg=\"attachment sync tick ok\" sent=1 ")) << log;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work/b2"));

  // The kept VM goes back with the phase the agent reports; the stored file
  // keeps what was stored.
  EXPECT_EQ(
      h_.Received("vms.json"),
      R"([{"spec":{"name":"web","memoryMb":128,"cpuCores":1,"login":"alice","password":"pw"},)"
      R"("status":{"id":"vm-1","port":20001,"phase":"DONE"},"ownerId":"a1"}])");
  EXPECT_EQ(ReadAll(dir_ / "work/vms.yml"), vmRecord("vm-1", "20001", "a1"));
  std::string atts = h_.Received("attachments.json");
  EXPECT_TRUE(Has(
      atts, R"("status":{"id":"att-1","updatedAt":"2025-01-31T14:05:09.042000","phase":"DONE"})"))
      << atts;
  EXPECT_FALSE(Has(atts, "att-2")) << atts;
  EXPECT_FALSE(Has(atts, "att-3")) << atts;
  EXPECT_EQ(ReadAll(dir_ / "work/attachments.yml"), attRecord("att-1"));
}

}  // namespace
}  // namespace compute::cmd
