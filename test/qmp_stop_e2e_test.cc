// The QMP client and StopVM against a real QEMU, started the way the agent
// starts it, through the service-manager stand-ins.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/subprocess.h"
#include "hostsim/sim_env.h"
#include "qemu/process.h"
#include "qmp/client.h"
#include "support/child.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace compute {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hostsim::ProcessGone;
using testsupport::MustRun;
using testsupport::TempDir;
using testsupport::WaitFor;

// The longest a wait may take before its test fails.
constexpr auto kBound = 30s;

using Listener = testsupport::LoopbackListener;

// The listener is a temporary that dies with this statement, which leaves the number for QEMU to
// bind. A test that wants the port taken keeps its own Listener alive instead.
int freePort() { return Listener().port(); }

class QemuTest : public ::testing::Test {
 protected:
  QemuTest() : sim_(tmp_.path() + "/systemd") {}

  void SetUp() override {
    root_ = tmp_.path() + "/vms";
    base_ = tmp_.path() + "/base.qcow2";
    fs::create_directories(root_);
    // The image is empty, so no guest operating system ever boots from it. The power-down test
    // depends on that.
    MustRun({"qemu-img", "create", "-f", "qcow2", base_, "64M"});
  }

  // gtest runs this even after a failed ASSERT, and before the members are destroyed, so leftover
  // units are stopped while their directories still exist.
  void TearDown() override { EXPECT_TRUE(sim_.StopAll()) << "a QEMU did not end"; }

  // Spells out by hand the layout that domain::VMDir::For gives the agent; the two must agree, or
  // the tests look for sockets in the wrong place.
  std::string vmDir(const std::string& owner) { return root_ + "/" + owner; }
  std::string qmpSocket(const std::string& owner) { return vmDir(owner) + "/qmp.sock"; }

  // The VM directory as a start makes it: overlay disk and seed image.
  void prepareVM(const std::string& owner) {
    std::string dir = vmDir(owner);
    // Makes the VM directory too, as the parent of cloudinit. A test can therefore prepare the
    // same owner again after StopVM has removed everything.
    fs::create_directories(dir + "/cloudinit");
    // Writes go to the overlay and leave the base as it was. The overlay may be larger than its
    // base: reads past the first 64M return zeros.
    MustRun({"qemu-img", "create", "-f", "qcow2", "-F", "qcow2", "-b", base_, dir + "/disk.qcow2",
             "5G"});
    // Each stream is a temporary, closed at the end of its statement, so both files are complete
    // before genisoimage reads them.
    std::ofstream(dir + "/cloudinit/user-data") << "#cloud-config\n";
    std::ofstream(dir + "/cloudinit/meta-data") << "instance-id: " << owner << "\n";
    // cidata is the volume label by which cloud-init recognises a seed disk.
    MustRun({"genisoimage", "-output", dir + "/cloudinit.iso", "-volid", "cidata", "-joliet",
             "-rock", dir + "/cloudinit/user-data", dir + "/cloudinit/meta-data"});
  }

  // The agent's systemd-run vector for a 128 MiB, one-core VM.
  std::vector<std::string> startVector(const std::string& owner, int port) {
    domain::ComputeVM vm;
    vm.OwnerID = owner;
    vm.Spec.MemoryMb = 128;
    vm.Spec.CPUCores = 1;
    return qemu::BuildSystemdRunCommand(domain::VMDir::For(root_, owner).value(),
                                        {.VM = vm,
                                         .DiskPath = vmDir(owner) + "/disk.qcow2",
                                         .SSHPort = port,
                                         .CloudInitISO = vmDir(owner) + "/cloudinit.iso",
                                         .Launch = {.Emulate = true}});
  }

  // Success means only that the unit was launched, not that QEMU stayed up: with a taken port this
  // still returns no error, and the unit fails afterwards. Follow it with waitRunning.
  base::RunResult start(const std::string& owner, int port) {
    return base::RunProgram(startVector(owner, port));
  }

  // Connects and asks for the run state until it is "running".
  bool waitRunning(const std::string& owner) {
    // Each try makes a new client, so a socket that is missing or not yet answering costs one try
    // and not the whole wait.
    return WaitFor(
        [&] {
          qmp::Client c = qmp::NewClient(qmpSocket(owner), 1s);
          if (!c.Connect()) return false;
          Result<std::string> status = c.QueryStatus();
          return status && *status == "running";
        },
        kBound);
  }

  // What the unit's QEMU said: its stdout in the journal, its stderr in the
  // VM directory.
  std::string journal(const std::string& owner) {
    // Call this before StopVM, which removes the directory that holds stderr.log.
    return sim_.Journal(domain::UnitName(owner) + ".service") +
           testsupport::ReadAll(vmDir(owner) + "/stderr.log");
  }

  // Lines come without their time, so tests can compare them whole, trailing newline included.
  std::vector<std::string> logs() const { return logs_.Untimed(); }
  void clearLogs() { logs_.Clear(); }

  // Declared before sim_ because sim_'s constructor uses its path. Members are destroyed in
  // reverse order, so the directory also outlives sim_.
  TempDir tmp_;
  hostsim::Sim sim_;
  std::string root_;
  std::string base_;
  testsupport::LogCapture logs_;
};

TEST_F(QemuTest, StartedQemuGreetsNegotiatesAndRuns) {
  prepareVM("a1");
  // Kept in a variable because the same vector is compared with the unit's command line below; a
  // second call with freePort() could name another port.
  const std::vector<std::string> argv = startVector("a1", freePort());
  base::RunResult started = base::RunProgram(argv);
  ASSERT_FALSE(started.error) << started.error->message() << ": " << started.output;
  EXPECT_EQ(started.output, "Running as unit: vm-a1.service\n");

  // The unit runs exactly the command the agent gave: everything from the
  // QEMU program on, whatever this host has of KVM.
  auto program = std::find(argv.begin(), argv.end(), qemu::kQemuBinary);
  // Without this stop, a vector lacking the QEMU program would make the expected command empty.
  ASSERT_NE(program, argv.end());
  EXPECT_EQ(sim_.Cmdline("vm-a1.service"), std::vector<std::string>(program, argv.end()));

  ASSERT_TRUE(WaitFor([&] { return fs::exists(qmpSocket("a1")); }, kBound)) << journal("a1");

  // The raw greeting: one JSON object with a "QMP" member, ended by CR LF.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed, so copying at most one byte less than the array leaves the path
    // terminated.
    std::strncpy(addr.sun_path, qmpSocket("a1").c_str(), sizeof addr.sun_path - 1);
    // The socket file appears when QEMU binds it, but connections are refused until it listens,
    // hence the retry.
    ASSERT_TRUE(
        WaitFor([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; },
                kBound));
    // If QEMU sends nothing, read fails after 30 seconds and the loop ends, so the test fails on
    // the greeting check and does not hang.
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string greeting;
    char c;
    while (greeting.find('\n') == std::string::npos && ::read(fd, &c, 1) == 1) greeting += c;
    ::close(fd);
    ASSERT_TRUE(greeting.ends_with("\r\n")) << greeting;
    // With false as the last argument, bad JSON gives a discarded value and no exception;
    // is_object() then fails and prints the text.
    nlohmann::json g = nlohmann::json::parse(greeting, nullptr, false);
    ASSERT_TRUE(g.is_object()) << greeting;
    EXPECT_TRUE(g.contains("QMP")) << greeting;
  }

  // The raw connection has to be closed by now: a QEMU monitor socket serves one client at a time,
  // so these clients would get no greeting while it was open.
  ASSERT_TRUE(waitRunning("a1")) << journal("a1");

  qmp::Client client = qmp::NewClient(qmpSocket("a1"), 10s);
  Result<> connected = client.Connect();
  ASSERT_TRUE(connected) << connected.error().message();
  Result<std::string> status = client.QueryStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, "running");

  // An error reply is still a completed exchange, so the Result holds a value and the error is in
  // the reply text.
  Result<std::string> unknown = client.ExecuteCommand(R"({"execute": "no-such-command"})");
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_EQ(
      *unknown,
      R"({"error": {"class": "CommandNotFound", "desc": "The command no-such-command has not been found"}})");

  const std::vector<std::string> ok = {R"({"execute": "query-status"})",
                                       R"({"execute": "query-name"})"};
  // Two answers in one: the Result tells whether the exchange worked, the bool inside whether the
  // commands succeeded. An unknown command gives false, not an error.
  Result<bool> seq = client.ExecuteSequence(ok);
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_TRUE(*seq);
  const std::vector<std::string> failing = {R"({"execute": "no-such-command"})",
                                            R"({"execute": "query-status"})"};
  seq = client.ExecuteSequence(failing);
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_FALSE(*seq);
  client.Close();
}

TEST_F(QemuTest, StopVMEndsQemuAndRemovesItsDirectory) {
  prepareVM("a1");
  base::RunResult started = start("a1", freePort());
  ASSERT_FALSE(started.error) << started.output;
  ASSERT_TRUE(waitRunning("a1")) << journal("a1");
  // Taken while the unit exists; after the stop there is no unit left to ask.
  pid_t pid = sim_.Pid("vm-a1.service");
  ASSERT_GT(pid, 0);

  // Drops the lines logged so far, so that the count and positions below concern StopVM alone.
  clearLogs();
  qemu::StopVM("a1", root_);

  // The directory must be gone when StopVM returns, while the process and its unit are given time
  // to end.
  EXPECT_FALSE(fs::exists(vmDir("a1")));
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }, kBound));
  EXPECT_TRUE(WaitFor([&] { return sim_.UnitState("vm-a1.service").empty(); }, kBound));
  std::vector<std::string> got = logs();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), "level=INFO msg=\"vm stopped via monitor\" ownerId=a1\n");
  EXPECT_EQ(got.back(), "level=INFO msg=\"vm dir cleaned\" dir=" + vmDir("a1") + "\n");
  // The unit is usually gone before systemctl looks ("not loaded"); if it is
  // still there, the stop succeeds. Either way it is a clean stop.
  ASSERT_EQ(got.size(), 3u);
  const std::string notLoaded = "level=INFO msg=\"vm unit already gone\" unit=vm-a1\n";
  const std::string stopped = "level=INFO msg=\"vm stopped via systemd\" unit=vm-a1\n";
  EXPECT_TRUE(got[1] == notLoaded || got[1] == stopped) << got[1];
}

// A guest without an operating system never answers the power button: the
// wait for it leaves QMP to others and ends at once when hurried.
TEST_F(QemuTest, APowerDownWaitLeavesQmpFreeAndEndsAtOnceWhenHurried) {
  prepareVM("a1");
  base::RunResult started = start("a1", freePort());
  ASSERT_FALSE(started.error) << started.output;
  ASSERT_TRUE(waitRunning("a1")) << journal("a1");
  const pid_t pid = sim_.Pid("vm-a1.service");

  base::Cancellation hurry;
  // Lets the test see whether PowerDown has returned without joining the thread.
  std::promise<Result<qemu::PowerDownEnd>> waited;
  std::future<Result<qemu::PowerDownEnd>> end = waited.get_future();
  std::thread waiter(
      [&] { waited.set_value(qemu::PowerDown(qmpSocket("a1"), std::chrono::hours(1), &hurry)); });
  // Served while the wait goes on: the waiter holds no connection.
  ASSERT_TRUE(WaitFor(
      [&] {
        qmp::Client c = qmp::NewClient(qmpSocket("a1"), 1s);
        if (!c.Connect()) return false;
        Result<std::string> status = c.QueryStatus();
        return status && *status == "running";
      },
      kBound));
  // A zero wait only looks: timeout means no result is set yet. This must come before Cancel, or
  // it would say nothing about the wait.
  EXPECT_EQ(end.wait_for(0s), std::future_status::timeout);
  hurry.Cancel();
  // The wait's own limit is an hour, so a prompt join shows that Cancel ended it.
  waiter.join();
  Result<qemu::PowerDownEnd> hurried = end.get();
  ASSERT_TRUE(hurried) << hurried.error().message();
  EXPECT_EQ(*hurried, qemu::PowerDownEnd::kHurried);
  // Hurrying ends only the wait. QEMU keeps running, and TearDown stops it.
  EXPECT_FALSE(ProcessGone(pid));
}

TEST_F(QemuTest, StopVMWithoutMonitorStopsTheUnit) {
  prepareVM("a1");
  base::RunResult started = start("a1", freePort());
  ASSERT_FALSE(started.error) << started.output;
  ASSERT_TRUE(waitRunning("a1")) << journal("a1");
  pid_t pid = sim_.Pid("vm-a1.service");
  // With the socket file gone, StopVM logs neither a monitor stop nor a failed quit, and the unit
  // stop does the work.
  fs::remove(vmDir("a1") + "/monitor.sock");

  clearLogs();
  qemu::StopVM("a1", root_);

  EXPECT_TRUE(ProcessGone(pid) || WaitFor([&] { return ProcessGone(pid); }, kBound));
  // Checked without polling: on this path the unit has to be gone once StopVM returns.
  EXPECT_EQ(sim_.UnitState("vm-a1.service"), "");
  EXPECT_FALSE(fs::exists(vmDir("a1")));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"vm stopped via systemd\" unit=vm-a1\n",
                        "level=INFO msg=\"vm dir cleaned\" dir=" + vmDir("a1") + "\n",
                    }));
}

TEST_F(QemuTest, FailedUnitIsClearedSoTheVMCanStartAgain) {
  // QEMU refuses a taken port and exits 1: the unit fails and keeps its name.
  Listener busy;
  prepareVM("a1");
  base::RunResult started = start("a1", busy.port());
  ASSERT_FALSE(started.error) << started.output;
  // The second start below is refused because of this failed unit, so the failure must be complete
  // first.
  ASSERT_TRUE(WaitFor([&] { return sim_.UnitState("vm-a1.service") == "failed"; }, kBound));
  EXPECT_NE(journal("a1").find("Could not set up host forwarding rule 'tcp::" +
                               std::to_string(busy.port()) + "-:22'"),
            std::string::npos)
      << journal("a1");
  // Uses a free port, so only the unit name can be the reason for the refusal.
  base::RunResult again = start("a1", freePort());
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.output,
            "Failed to start transient service unit: Unit vm-a1.service was already loaded or has "
            "a fragment file.\n");

  clearLogs();
  qemu::StopVM("a1", root_);
  EXPECT_EQ(sim_.UnitState("vm-a1.service"), "");
  EXPECT_FALSE(fs::exists(vmDir("a1")));
  // QEMU left its sockets behind when it failed, so the monitor quit is tried
  // and refused; the stop finds the failed unit and succeeds; the reset frees the name.
  std::vector<std::string> got = logs();
  // Stops the test before the indexing below if a line is missing.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(
      got[0].starts_with("level=WARN msg=\"vm monitor quit failed\" ownerId=a1 "
                         "err=\"exit status 1\" out="))
      << got[0];
  EXPECT_NE(got[0].find("Connection refused"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "level=INFO msg=\"vm stopped via systemd\" unit=vm-a1\n");
  EXPECT_EQ(got[2], "level=INFO msg=\"vm dir cleaned\" dir=" + vmDir("a1") + "\n");

  busy.Close();
  // StopVM removed the disk and the seed image, so both are made again.
  prepareVM("a1");
  // The same owner gives the same unit name, so this start works only if the stop really freed it.
  started = start("a1", freePort());
  ASSERT_FALSE(started.error) << started.output;
  ASSERT_TRUE(waitRunning("a1")) << journal("a1");
  pid_t pid = sim_.Pid("vm-a1.service");
  clearLogs();
  qemu::StopVM("a1", root_);
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }, kBound));
  EXPECT_FALSE(fs::exists(vmDir("a1")));
}

}  // namespace
}  // namespace compute
