// The agent launching real QEMU: the compute binary against the development
// control plane, with the service-manager stand-ins on PATH and a small real
// base image (no guest OS is needed for QMP to report "running").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "hostsim/sim_env.h"
#include "qemu/process.h"
#include "qmp/client.h"
#include "support/agent.h"
#include "support/child.h"
#include "support/fake_bin.h"
#include "support/files.h"

namespace compute {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hostsim::ProcessGone;
using testsupport::CountOf;
using testsupport::ReadAll;
using testsupport::WaitFor;
using testsupport::WriteFile;

constexpr auto kBound = 60s;
constexpr std::string_view kUnit = "vm-a1.service";

constexpr std::string_view kDesiredVM = R"({"vms": [{"spec": {"name": "web", "memoryMb": 128,
  "cpuCores": 1, "login": "alice", "password": "secret"}, "status": {"id": "vm-1"},
  "ownerId": "a1"}], "attachments": []})";
constexpr std::string_view kDesiredNone = R"({"vms": [], "attachments": []})";

bool acceptsTCP(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class LaunchE2E : public ::testing::Test {
 protected:
  LaunchE2E() : sim_(dir_ / "systemd") {}

  void SetUp() override {
    base::RunResult made = base::RunProgram(
        std::vector<std::string>{"qemu-img", "create", "-q", "-f", "qcow2", base(), "64M"});
    ASSERT_FALSE(made.error) << made.output;
    fs::create_directories(work());
  }

  void TearDown() override {
    if (h_.AgentStarted()) stopAgent();
    EXPECT_TRUE(sim_.StopAll()) << "a QEMU did not end";
  }

  std::string base() const { return dir_ / "base.qcow2"; }
  std::string work() const { return dir_ / "work"; }
  std::string vmDir() const { return work() + "/a1"; }
  std::string out() const { return h_.Out(); }

  void setDesired(std::string_view desired) { h_.SetDesired(desired); }

  // startTimeoutMs absent: the harness's generous window.
  void startCpl(std::optional<int64_t> startTimeoutMs = std::nullopt) {
    startCplWith([&](testsupport::AgentConfig& config) {
      if (startTimeoutMs) config.StartTimeoutMs = startTimeoutMs;
    });
  }

  void startCplWith(const std::function<void(testsupport::AgentConfig&)>& change) {
    const std::string url = h_.StartCpl();
    ASSERT_FALSE(url.empty());
    testsupport::AgentConfig config = {
        .BaseImagePath = base(), .WorkDirRoot = work(), .ServiceURL = url, .SyncIntervalMs = 1000};
    change(config);
    h_.WriteConfig(config);
  }

  void startAgent(const std::string& outName = "out") {
    h_.StartAgent(h_.Path("config.yaml"), outName);
  }

  void stopAgent() { EXPECT_EQ(h_.StopAgent(), std::optional<int>(0)) << out(); }

  bool waitOut(std::string_view part, int count = 1) { return h_.WaitOut(part, count, kBound); }

  // The VM list of the control plane's last PUT (null before the first).
  nlohmann::json lastReport() const {
    return nlohmann::json::parse(h_.Received("vms.json"), nullptr, false);
  }

  // Waits for a report holding the VM with its port; returns the port (0 if none came).
  int waitReportedPort() {
    int port = 0;
    WaitFor(
        [&] {
          nlohmann::json r = lastReport();
          if (!r.is_array() || r.size() != 1 || !r[0]["status"].contains("port")) return false;
          port = r[0]["status"]["port"].get<int>();
          return true;
        },
        kBound);
    return port;
  }

  // The command the unit runs must be the agent's vector as it is: emulated,
  // as the configuration asks.
  void expectUnitRuns(int port) {
    domain::ComputeVM vm;
    vm.OwnerID = "a1";
    vm.Spec.MemoryMb = 128;
    vm.Spec.CPUCores = 1;
    std::vector<std::string> argv = qemu::BuildSystemdRunCommand(
        domain::VMDir::For(work(), "a1").value(), {.VM = vm,
                                                   .DiskPath = vmDir() + "/disk.qcow2",
                                                   .SSHPort = port,
                                                   .CloudInitISO = vmDir() + "/cloudinit.iso",
                                                   .Launch = {.Emulate = true}});
    std::vector<std::string> expected(argv.begin() + 14, argv.end());
    EXPECT_EQ(sim_.Cmdline(std::string(kUnit)), expected);
  }

  testsupport::TempDir dir_;
  hostsim::Sim sim_;
  testsupport::AgentHarness h_{dir_.path()};
};

TEST_F(LaunchE2E, DesiredVMRunsIsReportedAndGoesWhenDropped) {
  setDesired(kDesiredVM);
  startCpl();
  startAgent();

  const int port = waitReportedPort();
  ASSERT_GT(port, 0) << out();
  EXPECT_GE(port, 10000);
  EXPECT_LE(port, 60000);
  nlohmann::json reported = lastReport()[0];
  EXPECT_EQ(reported["spec"], nlohmann::json::parse(R"({"name": "web", "memoryMb": 128,
    "cpuCores": 1, "login": "alice", "password": "secret"})"));
  EXPECT_EQ(reported["status"],
            nlohmann::json::parse(R"({"id": "vm-1", "phase": "DONE", "port": )" +
                                  std::to_string(port) + "}"));
  EXPECT_EQ(reported["ownerId"], "a1");
  EXPECT_EQ(CountOf(out(), "msg=\"vm start\" ownerId=a1 port=" + std::to_string(port)), 1) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"vm created\" ownerId=a1"), 1);

  const std::string stored = ReadAll(work() + "/vms.yml");
  EXPECT_NE(stored.find("    port: " + std::to_string(port) + "\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("    phase: DONE\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("  ownerid: a1\n"), std::string::npos) << stored;

  EXPECT_EQ(sim_.UnitState(std::string(kUnit)), "active");
  const pid_t pid = sim_.Pid(std::string(kUnit));
  ASSERT_GT(pid, 0);
  expectUnitRuns(port);
  EXPECT_TRUE(acceptsTCP(port)) << "the forwarded port does not accept connections";
  EXPECT_TRUE(fs::exists(vmDir() + "/cloudinit.iso"));

  // Later passes find it in the store and leave it running.
  ASSERT_TRUE(waitOut("msg=\"vm sync tick ok\" sent=1", 3)) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"vm start\""), 1);
  EXPECT_FALSE(ProcessGone(pid));

  setDesired(kDesiredNone);
  ASSERT_TRUE(waitOut("msg=\"vm deleted\" ownerId=a1")) << out();
  ASSERT_TRUE(WaitFor([&] { return h_.Received("vms.json") == "[]"; }, kBound));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }, kBound)) << "QEMU still runs";
  EXPECT_EQ(sim_.UnitState(std::string(kUnit)), "");
  EXPECT_FALSE(fs::exists(vmDir()));
  EXPECT_EQ(ReadAll(work() + "/vms.yml"), "[]\n");
  EXPECT_EQ(CountOf(out(), "msg=\"vm stopped via monitor\" ownerId=a1"), 1) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"vm dir cleaned\" dir=" + vmDir()), 1) << out();
}

TEST_F(LaunchE2E, PausedVMIsTornDownAndStartedAgainNextPass) {
  // systemd-run through a wrapper that, for the first start only, waits after
  // the unit started until the test has paused the guest over QMP. The agent
  // knows nothing of it: its first QMP try comes after systemd-run returns.
  testsupport::FakeBin wrapper(dir_ / "wrapper");
  wrapper.Script("systemd-run", "'" + hostsim::BinDir() + "/systemd-run' \"$@\" || exit $?\n" +
                                    "if [ -e '" + dir_ / "pause-next" + "' ]; then\n  rm -f '" +
                                    dir_ / "pause-next" + "'\n  : > '" + dir_ / "launched" +
                                    "'\n  i=0\n  while [ ! -e '" + dir_ / "paused" +
                                    "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\nfi");
  WriteFile(dir_ / "pause-next", "");

  setDesired(kDesiredVM);
  // The default window: the paused VM is torn down once it has passed.
  startCpl(3000);
  startAgent();

  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "launched"); }, kBound)) << out();
  const pid_t first = sim_.Pid(std::string(kUnit));
  ASSERT_GT(first, 0);
  {
    const std::string socket = vmDir() + "/qmp.sock";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); }, kBound))
        << sim_.Journal(std::string(kUnit));
    qmp::Client client = qmp::NewClient(socket, 10s);
    ASSERT_TRUE(WaitFor([&] { return client.Connect().has_value(); }, kBound));
    Result<std::string> stopped = client.ExecuteCommand(R"({"execute": "stop"})");
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE(qmp::HasErrorMarker(*stopped)) << *stopped;
    Result<std::string> status = client.QueryStatus();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, "paused");
    client.Close();
  }
  WriteFile(dir_ / "paused", "");

  ASSERT_TRUE(waitOut("msg=\"vm start failed\" ownerId=a1")) << out();
  EXPECT_EQ(CountOf(out(),
                    "level=ERROR msg=\"vm not reported running via qmp; tearing down for "
                    "retry\" ownerId=a1 err=\"vm status \\\"paused\\\"\""),
            1)
      << out();
  EXPECT_EQ(CountOf(out(),
                    "level=ERROR msg=\"vm start failed\" ownerId=a1 err=\"vm not "
                    "running: vm status \\\"paused\\\"\""),
            1)
      << out();
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(first); }, kBound)) << "the paused QEMU still runs";

  // The next pass starts it afresh, and this time it runs.
  const int port = waitReportedPort();
  ASSERT_GT(port, 0) << out();
  EXPECT_EQ(lastReport()[0]["status"]["phase"], "DONE");
  EXPECT_EQ(CountOf(out(), "msg=\"vm start\" ownerId=a1"), 2) << out();
  const pid_t second = sim_.Pid(std::string(kUnit));
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(sim_.UnitState(std::string(kUnit)), "active");
  // The failed pass reported the VM as absent.
  EXPECT_EQ(testsupport::Lines(h_.Received("vms.log")).at(0), "[]");
}

// A QEMU that cannot allocate its memory ends at once: its start fails then,
// quoting QEMU, instead of when the start's time-out (here an hour) passes.
TEST_F(LaunchE2E, AQemuThatEndsAtOnceFailsItsStartAtOnceSayingWhy) {
  setDesired(R"({"vms": [{"spec": {"name": "web", "memoryMb": 67108864, "cpuCores": 1,
    "login": "alice", "password": "secret"}, "status": {"id": "vm-1"}, "ownerId": "a1"}],
    "attachments": []})");
  startCpl(3600000);
  startAgent();
  ASSERT_TRUE(waitOut("msg=\"vm start failed\" ownerId=a1")) << out();
  EXPECT_EQ(CountOf(out(),
                    "level=ERROR msg=\"vm start failed\" ownerId=a1 err=\"vm not running: qemu "
                    "ended: unit vm-a1 is failed: qemu-system-x86_64: cannot set up guest memory "
                    "'pc.ram': Cannot allocate memory\""),
            1)
      << out();
  // QEMU may bind its socket before it fails: one try says so, no more.
  EXPECT_LE(CountOf(out(), "msg=\"qmp connect\""), 1) << out();
  // Torn down: the unit is no longer held failed, so the next start may use its name.
  EXPECT_TRUE(WaitFor([&] { return sim_.UnitState(std::string(kUnit)) != "failed"; }, kBound));
}

// The blank disk boots nothing, so the guest never answers the power button:
// its stop waits out the whole power-down limit (here ten minutes) beside the
// passes, while a VM listed meanwhile starts; the agent's own stop then ends
// that wait and quits QEMU, and the VM leaves the state file.
TEST_F(LaunchE2E, APowerDownWaitHoldsNoOtherVMAndTheAgentsStopCutsItShort) {
  setDesired(kDesiredVM);
  startCplWith([](testsupport::AgentConfig& c) { c.ShutdownTimeoutMs = 600000; });
  startAgent();
  ASSERT_GT(waitReportedPort(), 0) << out();
  const pid_t first = sim_.Pid(std::string(kUnit));
  ASSERT_GT(first, 0);

  setDesired(R"({"vms": [{"spec": {"name": "db", "memoryMb": 128, "cpuCores": 1,
    "login": "alice", "password": "secret"}, "status": {"id": "vm-2"}, "ownerId": "a2"}],
    "attachments": []})");
  ASSERT_TRUE(waitOut("msg=\"vm created\" ownerId=a2")) << out();
  EXPECT_EQ(CountOf(out(), "level=INFO msg=\"vm stopping\" ownerId=a1"), 1) << out();
  EXPECT_FALSE(ProcessGone(first)) << "the guest's wait was not under way";
  EXPECT_EQ(CountOf(out(), "msg=\"vm deleted\" ownerId=a1"), 0) << out();
  // Still held, so still reported, while its stop runs.
  ASSERT_TRUE(WaitFor(
      [&] {
        nlohmann::json r = lastReport();
        return r.is_array() && r.size() == 2;
      },
      kBound))
      << h_.Received("vms.json");

  stopAgent();
  EXPECT_EQ(CountOf(out(),
                    "level=INFO msg=\"vm power-down cut short; the agent is stopping\" "
                    "ownerId=a1"),
            1)
      << out();
  const size_t deleted = out().find("msg=\"vm deleted\" ownerId=a1");
  ASSERT_NE(deleted, std::string::npos) << out();
  EXPECT_LT(deleted, out().find("msg=\"compute stopped\""));
  EXPECT_TRUE(ProcessGone(first) || WaitFor([&] { return ProcessGone(first); }, kBound));
  EXPECT_FALSE(fs::exists(vmDir()));
  EXPECT_EQ(ReadAll(work() + "/vms.yml").find("ownerid: a1"), std::string::npos)
      << ReadAll(work() + "/vms.yml");
  // a2 outlives the agent, as VMs do; quit at once, its unit's own power-down
  // finds nothing to wait for.
  qemu::StopVM("a2", work());
}

// With passes ten minutes apart, only the QEMU's end can bring its restart:
// each comes at once after the wait for a VM that keeps dying, which doubles,
// and the report leaves the VM out while it waits.
TEST_F(LaunchE2E, AKilledQemuIsStartedAgainAtOnceAndOneThatKeepsDyingWaitsLongerEachTime) {
  setDesired(kDesiredVM);
  startCplWith([](testsupport::AgentConfig& c) { c.SyncIntervalMs = 600000; });
  startAgent();
  ASSERT_GT(waitReportedPort(), 0) << out();
  for (int kill = 1; kill <= 3; ++kill) {
    SCOPED_TRACE(kill);
    ASSERT_TRUE(waitOut("msg=\"vm created\" ownerId=a1", kill)) << out();
    pid_t pid = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          pid = sim_.Pid(std::string(kUnit));
          return pid > 0;
        },
        kBound));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitOut("level=INFO msg=\"vm qemu ended\" ownerId=a1", kill)) << out();
    ASSERT_TRUE(waitOut("msg=\"vm created\" ownerId=a1", kill + 1)) << out();
    const std::string wait = kill == 1 ? "1s" : kill == 2 ? "2s" : "4s";
    EXPECT_EQ(CountOf(out(), "level=WARN msg=\"vm keeps dying; its start waits\" ownerId=a1 "),
              kill)
        << out();
    EXPECT_TRUE(testsupport::Has(out(), "shortLives=" + std::to_string(kill) + " wait=" + wait))
        << out();
  }
  EXPECT_EQ(CountOf(out(), "msg=\"vm start failed\""), 0) << out();
  // Each death's pass reported the VM absent, and a later one with it again.
  const std::vector<std::string> puts = testsupport::Lines(h_.Received("vms.log"));
  EXPECT_GE(std::count(puts.begin(), puts.end(), "[]"), 3) << h_.Received("vms.log");
}

// Without a back-off the restart follows the QEMU's end at once, while the
// manager may still be settling the old unit (its stop command runs): that
// unit is settled first, never taken for a QEMU to adopt.
TEST_F(LaunchE2E, AKilledQemuIsStartedAgainAtOnceWhileItsUnitIsStillSettled) {
  setDesired(kDesiredVM);
  startCplWith([](testsupport::AgentConfig& c) {
    c.SyncIntervalMs = 600000;
    c.RestartBackoffMaxMs = 0;
    c.ShutdownTimeoutMs = 30000;
  });
  startAgent();
  ASSERT_GT(waitReportedPort(), 0) << out();
  const pid_t first = sim_.Pid(std::string(kUnit));
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(waitOut("msg=\"vm created\" ownerId=a1", 2)) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"vm start failed\""), 0) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"vm adopted\""), 0) << out();
  const pid_t second = sim_.Pid(std::string(kUnit));
  EXPECT_NE(second, first);
  EXPECT_EQ(sim_.UnitState(std::string(kUnit)), "active");
  // Quit at once: the unit's own power-down then finds nothing to wait for.
  stopAgent();
  qemu::StopVM("a1", work());
}

TEST_F(LaunchE2E, RunningVMIsAdoptedWhenTheStoreLostIt) {
  setDesired(kDesiredVM);
  startCpl();
  startAgent();
  const int port = waitReportedPort();
  ASSERT_GT(port, 0) << out();
  const pid_t pid = sim_.Pid(std::string(kUnit));
  stopAgent();  // the VM outlives the agent

  struct stat before {};
  ASSERT_EQ(::stat((vmDir() + "/disk.qcow2").c_str(), &before), 0);
  // The state file is gone: the next agent plans a create for the running VM,
  // and takes the VM over with the port its QEMU forwards.
  fs::remove(work() + "/vms.yml");
  startAgent("out2");
  ASSERT_TRUE(waitOut("msg=\"vm sync tick ok\" sent=1")) << out();
  EXPECT_TRUE(testsupport::Has(out(), "msg=\"vm adopted\" ownerId=a1 port=" + std::to_string(port) +
                                          " seen=\"unit vm-a1 is active\""))
      << out();
  EXPECT_EQ(CountOf(out(), "msg=\"vm start\""), 0) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"overlay disk created\""), 0) << out();
  nlohmann::json report = lastReport();
  ASSERT_TRUE(report.is_array() && report.size() == 1) << report;
  EXPECT_EQ(report[0]["status"]["port"], port);
  EXPECT_EQ(report[0]["status"]["phase"], "DONE");
  EXPECT_TRUE(testsupport::Has(ReadAll(work() + "/vms.yml"), "port: " + std::to_string(port)));

  struct stat after {};
  ASSERT_EQ(::stat((vmDir() + "/disk.qcow2").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(ProcessGone(pid));
  EXPECT_EQ(sim_.Pid(std::string(kUnit)), pid);
  EXPECT_TRUE(acceptsTCP(port));
}

}  // namespace
}  // namespace compute
