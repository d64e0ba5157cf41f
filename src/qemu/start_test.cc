// Launching a VM: the argument vector, the overlay disk, the QMP wait and every
// way StartVM can end, with stand-ins for the service manager and real
// qemu-img, openssl and genisoimage.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/subprocess.h"
#include "qemu/cloudinit.h"
#include "qemu/process.h"
#include "support/child.h"
#include "support/fake_bin.h"
#include "support/fake_clock.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/qmp_peer.h"

namespace compute::qemu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeBin;
using testsupport::FakeClock;
using testsupport::LogCapture;
using testsupport::MustRun;
using testsupport::QmpAnswer;
using testsupport::QmpPeer;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WaitFor;

domain::ComputeVM sampleVM(std::string owner = "a1", int64_t memoryMb = 128, int64_t cpuCores = 1) {
  domain::ComputeVM vm;
  vm.OwnerID = std::move(owner);
  vm.Spec = {.Name = "web",
             .MemoryMb = memoryMb,
             .CPUCores = cpuCores,
             .Login = "alice",
             .Password = "secret"};
  vm.Status = {.ID = "vm-1", .CreatedAt = "2025-01-31T14:00:00Z"};
  return vm;
}

// The directory of owner's VM below root.
domain::VMDir dirOf(const std::string& root, const std::string& owner = "a1") {
  return domain::VMDir::For(root, owner).value();
}

// Entries below dir, relative and sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// qemu-img's view of an image: format, virtual size, backing file.
nlohmann::json imageInfo(const std::string& path) {
  return nlohmann::json::parse(MustRun({"qemu-img", "info", "-U", "--output=json", path}));
}

// A query-status reply carrying status.
std::string statusReply(const std::string& status) {
  return R"({"return": {"status": ")" + status + R"(", "singlestep": false, "running": false}})";
}

// A peer session that answers query-status with reply(n) on the n-th
// connection (from 0) and leaves every other command unanswered.
QmpPeer::Session answersStatus(std::function<std::string(int)> reply) {
  return testsupport::Answering([reply](const std::string& command, int connection) -> QmpAnswer {
    if (command.find("query-status") == std::string::npos) return std::vector<std::string>{};
    return std::vector<std::string>{reply(connection)};
  });
}

// How many query-status commands the peer has received.
int answered(const QmpPeer& peer) {
  std::vector<std::string> commands = peer.Commands();
  return static_cast<int>(std::count_if(commands.begin(), commands.end(), [](const std::string& c) {
    return c.find("query-status") != std::string::npos;
  }));
}

TEST(BuildSystemdRunCommand, GivesTheFortyElements) {
  const std::vector<std::string> argv =
      BuildSystemdRunCommand(dirOf("/srv/vms"), {
                                                    .VM = sampleVM("a1", 2048, 4),
                                                    .DiskPath = "/srv/vms/a1/disk.qcow2",
                                                    .SSHPort = 22022,
                                                    .CloudInitISO = "/srv/vms/a1/cloudinit.iso",
                                                });
  const std::vector<std::string> expected = {
      "systemd-run",
      "--user",
      "--unit=vm-a1",
      "--slice=vm.slice",
      "--property=Description=QEMU VM vm-a1",
      "--property=Type=simple",
      "--property=KillMode=control-group",
      "--property=CPUAccounting=yes",
      "--property=MemoryAccounting=yes",
      "--property=CPUQuota=400%",
      "--property=MemoryMax=2304M",
      "--property=WorkingDirectory=/srv/vms/a1",
      "--property=StandardOutput=journal",
      "--property=StandardError=journal",
      "/usr/bin/qemu-system-x86_64",
      "-enable-kvm",
      "-cpu",
      "host",
      "-m",
      "2048",
      "-smp",
      "4",
      "-name",
      "vm-a1",
      "-drive",
      "if=virtio,file=/srv/vms/a1/disk.qcow2,format=qcow2,cache=none,aio=io_uring,discard=unmap",
      "-drive",
      "if=virtio,media=cdrom,readonly=on,file=/srv/vms/a1/cloudinit.iso",
      "-netdev",
      "user,id=net0,hostfwd=tcp::22022-:22",
      "-device",
      "virtio-net-pci,netdev=net0",
      "-monitor",
      "unix:/srv/vms/a1/monitor.sock,server,nowait",
      "-qmp",
      "unix:/srv/vms/a1/qmp.sock,server,nowait",
      "-serial",
      "file:/srv/vms/a1/console.log",
      "-display",
      "none",
  };
  EXPECT_EQ(argv, expected);
  ASSERT_EQ(argv.size(), 40u);
  // Element 5: one argument with its two spaces and no quote characters.
  EXPECT_EQ(std::count(argv[4].begin(), argv[4].end(), ' '), 2);
  EXPECT_EQ(argv[4].find_first_of("\"'"), std::string::npos);
}

TEST(BuildSystemdRunCommand, QuotaMemoryAndCountsAsGivenWithoutAnyCheck) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t cores = 0;
    int64_t memory = 0;
    std::string quota = {};
    std::string memoryMax = {};
  };
  const Case cases[] = {
      {1, 128, "100%", "384M"},
      {2, 1024, "200%", "1280M"},
      {4, 2048, "400%", "2304M"},
      {0, 0, "0%", "256M"},
      {-1, -256, "-100%", "0M"},
      {1'000'000, int64_t{1} << 40, "100000000%", "1099511628032M"},
      // Exact beyond 64 bits: nothing wraps around.
      {kMax, kMax, "922337203685477580700%", "9223372036854776063M"},
      {kMin, kMin, "-922337203685477580800%", "-9223372036854775552M"},
      {kMax / 100 + 1, kMax - 255, "9223372036854775900%", "9223372036854775808M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores, " + std::to_string(c.memory) + " MB");
    std::vector<std::string> argv = BuildSystemdRunCommand(
        dirOf("r"), {.VM = sampleVM("a1", c.memory, c.cores), .SSHPort = 10000});
    ASSERT_EQ(argv.size(), 40u);
    EXPECT_EQ(argv[9], "--property=CPUQuota=" + c.quota);
    EXPECT_EQ(argv[10], "--property=MemoryMax=" + c.memoryMax);
    EXPECT_EQ(argv[18], "-m");
    EXPECT_EQ(argv[19], std::to_string(c.memory));
    EXPECT_EQ(argv[20], "-smp");
    EXPECT_EQ(argv[21], std::to_string(c.cores));
  }
}

TEST(BuildSystemdRunCommand, VMDirectoryIsJoinedAndCleanedButStaysRelative) {
  struct Case {
    std::string root = {};
    std::string dir = {};
  };
  const Case cases[] = {
      {"/srv//vms/", "/srv/vms/b2"},
      {"work", "work/b2"},
      {"./state/../w", "w/b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    std::vector<std::string> argv = BuildSystemdRunCommand(
        dirOf(c.root, "b2"),
        {.VM = sampleVM("b2"), .DiskPath = "D", .SSHPort = 60000, .CloudInitISO = "I"});
    EXPECT_EQ(argv[2], "--unit=vm-b2");
    EXPECT_EQ(argv[4], "--property=Description=QEMU VM vm-b2");
    EXPECT_EQ(argv[11], "--property=WorkingDirectory=" + c.dir);
    EXPECT_EQ(argv[23], "vm-b2");
    EXPECT_EQ(argv[25], "if=virtio,file=D,format=qcow2,cache=none,aio=io_uring,discard=unmap");
    EXPECT_EQ(argv[27], "if=virtio,media=cdrom,readonly=on,file=I");
    EXPECT_EQ(argv[29], "user,id=net0,hostfwd=tcp::60000-:22");
    EXPECT_EQ(argv[33], "unix:" + c.dir + "/monitor.sock,server,nowait");
    EXPECT_EQ(argv[35], "unix:" + c.dir + "/qmp.sock,server,nowait");
    EXPECT_EQ(argv[37], "file:" + c.dir + "/console.log");
  }
}

class CreateVMDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_ / "base.qcow2";
    MustRun({"qemu-img", "create", "-f", "qcow2", base_, "64M"});
  }
  TempDir tmp_;
  std::string base_;
  LogCapture logs_;
};

TEST_F(CreateVMDiskTest, MakesTheDirectoryAndAFiveGigabyteOverlay) {
  const std::string root = tmp_ / "deep/root";
  Result<std::string> disk = CreateVMDisk(dirOf(root), base_);
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(*disk, root + "/a1/disk.qcow2");
  EXPECT_EQ(testsupport::ModeOf(root + "/a1"), 0755 & ~testsupport::CurrentUmask());
  nlohmann::json info = imageInfo(*disk);
  EXPECT_EQ(info["format"], "qcow2");
  EXPECT_EQ(info["virtual-size"], 5368709120);
  EXPECT_EQ(info["backing-filename"], base_);
  EXPECT_EQ(info["backing-filename-format"], "qcow2");
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{"level=INFO msg=\"overlay disk created\" path=" + *disk}));
}

TEST_F(CreateVMDiskTest, ReplacesAnExistingOverlay) {
  fs::create_directories(tmp_ / "root/a1");
  testsupport::WriteFile(tmp_ / "root/a1/disk.qcow2", "leftover of an earlier start");
  Result<std::string> disk = CreateVMDisk(dirOf(tmp_ / "root"), base_);
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(imageInfo(*disk)["backing-filename"], base_);
}

TEST_F(CreateVMDiskTest, FailuresSayWhichStepAndWhatWasLeft) {
  testsupport::WriteFile(tmp_ / "file", "");
  Result<std::string> disk = CreateVMDisk(dirOf(tmp_ / "file"), base_);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().message(), "mkdir vm dir: mkdir " + tmp_ / "file" + ": Not a directory");

  const std::string missing = tmp_ / "missing.qcow2";
  disk = CreateVMDisk(dirOf(tmp_ / "root"), missing);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().message(),
            "qemu-img create: exit status 1 (qemu-img: " + tmp_ / "root/a1/disk.qcow2" +
                ": Could not open '" + missing +
                "': No such file or directory\nCould not open backing image.)");
  EXPECT_TRUE(fs::is_directory(tmp_ / "root/a1"));
  EXPECT_TRUE(logs_.Lines().empty());
}

class WaitForVMRunningTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_ / "root/a1"); }
  std::string socket() const { return tmp_ / "root/a1/qmp.sock"; }
  // Starts a peer that answers reply(n) on its n-th connection and waits until it listens.
  void startPeer(std::function<std::string(int)> reply) {
    peer_.emplace(socket(), answersStatus(std::move(reply)));
    ASSERT_TRUE(WaitFor([&] { return peer_->Listening(); }));
  }
  // A wait with no time left. On the real clock a try takes time, so the
  // first try is already past the deadline: there is no pause to pay.
  Result<> tryOnce() { return waitForVMRunning(dirOf(tmp_ / "root"), 0ms, base::RealClock()); }
  int connectLogs() {
    std::vector<std::string> lines = logs_.Lines();
    return static_cast<int>(
        std::count(lines.begin(), lines.end(), "level=INFO msg=\"qmp connect\" path=" + socket()));
  }

  TempDir tmp_;
  LogCapture logs_;
  FakeClock clock_;
  std::optional<QmpPeer> peer_;
};

TEST_F(WaitForVMRunningTest, RunningAtTheFirstTryReturnsAtOnce) {
  startPeer([](int) { return statusReply("running"); });
  Result<> up = waitForVMRunning(dirOf(tmp_ / "root"), 60s, clock_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(answered(*peer_), 1);
  EXPECT_EQ(connectLogs(), 1);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(WaitForVMRunningTest, TriesAgainUntilRunning) {
  startPeer([](int n) { return statusReply(n < 2 ? "paused" : "running"); });
  Result<> up = waitForVMRunning(dirOf(tmp_ / "root"), 60s, clock_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(answered(*peer_), 3);
  EXPECT_EQ(connectLogs(), 3);
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(2, 200ms));
}

TEST_F(WaitForVMRunningTest, ZeroTimeoutMakesExactlyOneTryAndQuotesTheState) {
  struct Case {
    std::string reply = {};
    std::string error = {};  // empty: success
  };
  const Case cases[] = {
      {statusReply("running"), ""},
      {statusReply("paused"), "vm status \"paused\""},
      {statusReply("Running"), "vm status \"Running\""},
      {statusReply("prelaunch"), "vm status \"prelaunch\""},
      {statusReply(""), "vm status \"\""},
      {R"({"return": {"status": "a\"b\n\u00e9", "running": false}})", "vm status \"a\\\"b\\né\""},
      {R"({"return": {}})", "vm status \"\""},
      // A failed query is the try's error as it stands.
      {R"({"error": {"class": "GenericError", "desc": "boom"}})",
       "query-status error: GenericError: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    startPeer([&](int) { return c.reply; });
    Result<> up = tryOnce();
    EXPECT_EQ(up.has_value(), c.error.empty());
    if (!up) {
      EXPECT_EQ(up.error().message(), c.error);
    }
    peer_->Stop();
    EXPECT_EQ(peer_->Connections(), 1);
    peer_.reset();
    fs::remove(socket());
  }
}

TEST_F(WaitForVMRunningTest, MissingSocketIsNotReady) {
  Result<> up = tryOnce();
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "qmp socket not ready: stat " + socket() + ": No such file or directory");
  EXPECT_EQ(connectLogs(), 0);
}

TEST_F(WaitForVMRunningTest, StaleSocketRefusesTheConnection) {
  EXPECT_TRUE(testsupport::StaleSocket(socket()));
  Result<> up = tryOnce();
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "qmp connect: dial " + socket() + ": connect: Connection refused");
  EXPECT_EQ(connectLogs(), 1);
}

// StartVM with recording stand-ins for systemd-run, systemctl and socat, and
// the real qemu-img, openssl and genisoimage.
class StartVMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    base_ = tmp_ / "base.qcow2";
    fs::create_directories(root_);
    MustRun({"qemu-img", "create", "-f", "qcow2", base_, "64M"});
    install({});
  }

  struct Fakes {
    int runStatus = 0;
    std::string runOutput = "Running as unit: vm-a1.service";
    int isActiveStatus = 3;
    bool waitForPeer = false;  // systemd-run returns once the QMP peer listens
  };

  void install(const Fakes& f) {
    std::string run = "printf '%s\\0' \"$@\" > '" + tmp_ / "run.args" + "'\n";
    if (f.waitForPeer) {
      run += "i=0\nwhile [ ! -e '" + tmp_ / "peer.ready" +
             "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n";
    }
    run += "echo '" + f.runOutput + "' >&2\nexit " + std::to_string(f.runStatus);
    bin_.Script("systemd-run", run);
    bin_.Script("systemctl", "case \"$2\" in\n  is-active) echo x; exit " +
                                 std::to_string(f.isActiveStatus) + " ;;\nesac\nexit 0");
    bin_.Script("socat", "cat >/dev/null");
  }

  // A peer on the VM's QMP socket that starts listening only once systemd-run
  // has been called, so that nothing answers before the start.
  void startPeer(const std::string& status) {
    peer_.emplace(dir() + "/qmp.sock", answersStatus([status](int) { return statusReply(status); }),
                  [this] {
                    for (const std::string& call : bin_.Calls()) {
                      if (call.starts_with("systemd-run ")) return true;
                    }
                    return false;
                  });
    // Tell the stand-in once the peer listens.
    readyThread_ = std::thread([this] {
      if (WaitFor([&] { return peer_->Listening(); })) {
        testsupport::WriteFile(tmp_ / "peer.ready", "");
      }
    });
  }

  void TearDown() override {
    if (readyThread_.joinable()) readyThread_.join();
    if (peer_) peer_->Stop();
  }

  std::string dir() const { return root_ + "/a1"; }
  std::vector<std::string> runArgs() const {
    std::vector<std::string> out;
    std::string text = ReadAll(tmp_ / "run.args");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\0', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::vector<std::string> callNames() const {
    std::vector<std::string> out;
    for (const std::string& call : bin_.Calls()) {
      out.push_back(call.starts_with("systemd-run ") ? "systemd-run ..." : call);
    }
    return out;
  }

  TempDir tmp_;
  FakeBin bin_{tmp_ / "bin"};
  LogCapture logs_;
  std::string root_;
  std::string base_;
  FakeClock clock_;  // the QMP wait's
  std::optional<QmpPeer> peer_;
  std::thread readyThread_;
};

TEST_F(StartVMTest, RunningVMComesBackWithPortAndPhaseOnly) {
  install({.waitForPeer = true});
  startPeer("running");
  const domain::ComputeVM vm = sampleVM();
  Result<domain::ComputeVM> started = StartVM(vm, base_, root_, clock_);
  ASSERT_TRUE(started) << started.error().message();

  ASSERT_TRUE(started->Status.Port.has_value());
  const int64_t port = *started->Status.Port;
  EXPECT_GE(port, 10000);
  EXPECT_LE(port, 60000);
  domain::ComputeVM expected = vm;
  expected.Status.Port = port;
  expected.Status.Phase = "DONE";
  EXPECT_EQ(*started, expected);

  std::vector<std::string> argv =
      BuildSystemdRunCommand(dirOf(root_), {.VM = vm,
                                            .DiskPath = dir() + "/disk.qcow2",
                                            .SSHPort = port,
                                            .CloudInitISO = dir() + "/cloudinit.iso"});
  EXPECT_EQ(runArgs(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  EXPECT_EQ(callNames(),
            (std::vector<std::string>{"systemctl --user is-active vm-a1", "systemd-run ..."}));
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"overlay disk created\" path=" + dir() + "/disk.qcow2",
                "level=INFO msg=\"cloud-init iso created\" path=" + dir() + "/cloudinit.iso",
                "level=INFO msg=\"vm start\" ownerId=a1 port=" + std::to_string(port),
                "level=INFO msg=\"qmp connect\" path=" + dir() + "/qmp.sock",
            }));
  EXPECT_EQ(imageInfo(dir() + "/disk.qcow2")["backing-filename"], base_);
  EXPECT_TRUE(fs::exists(dir() + "/cloudinit/user-data"));
  EXPECT_TRUE(fs::exists(dir() + "/cloudinit.iso"));
}

TEST_F(StartVMTest, BadOwnerIDTouchesNothingAndRunsNothing) {
  for (std::string id : {"", "a/b", ".", "..", "a b", "a.b", "é", "../x"}) {
    SCOPED_TRACE(id);
    domain::ComputeVM vm = sampleVM(id);
    Result<domain::ComputeVM> started = StartVM(vm, base_, root_, clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), base::CheckID(id).error().message());
  }
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_TRUE(bin_.Calls().empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(StartVMTest, RefusedLoginOrPasswordTouchesNothingAndRunsNothing) {
  struct Case {
    std::string login = {};
    std::string password = {};
    std::string error = {};
  };
  const std::string rule =
      ": a user name is 1 to 32 ASCII letters, digits, '.', '_' or '-', not starting with '-'";
  const Case cases[] = {
      {"root\n    sudo: ALL", "secret", "invalid login \"root\\n    sudo: ALL\"" + rule},
      {"a\"b", "secret", "invalid login \"a\\\"b\"" + rule},
      {"", "secret", "invalid login \"\"" + rule},
      {"-x", "secret", "invalid login \"-x\"" + rule},
      {"alice", "", "invalid password: it is empty"},
      {"alice", "two\nlines", "invalid password: it holds a line feed"},
      {"alice", std::string("nul\0", 4), "invalid password: it holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    domain::ComputeVM vm = sampleVM();
    vm.Spec.Login = c.login;
    vm.Spec.Password = c.password;
    Result<domain::ComputeVM> started = StartVM(vm, base_, root_, clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_TRUE(bin_.Calls().empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(StartVMTest, ActiveUnitLeavesTheRunningVMsDiskAlone) {
  install({.isActiveStatus = 0});
  fs::create_directories(dir());
  testsupport::WriteFile(dir() + "/disk.qcow2", "the guest's data");
  Result<domain::ComputeVM> started = StartVM(sampleVM(), base_, root_, clock_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "vm a1 is still running: unit vm-a1 is active; its disk is left alone");
  EXPECT_EQ(ReadAll(dir() + "/disk.qcow2"), "the guest's data");
  EXPECT_EQ(entries(dir()), (std::vector<std::string>{"disk.qcow2"}));
  EXPECT_EQ(callNames(), (std::vector<std::string>{"systemctl --user is-active vm-a1"}));
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(StartVMTest, AnsweringQmpSocketLeavesTheRunningVMsDiskAlone) {
  // The unit is not known (say the service manager lost it), but a QEMU still
  // listens on the socket.
  fs::create_directories(dir());
  testsupport::WriteFile(dir() + "/disk.qcow2", "the guest's data");
  peer_.emplace(dir() + "/qmp.sock", answersStatus([](int) { return statusReply("running"); }));
  ASSERT_TRUE(WaitFor([&] { return peer_->Listening(); }));
  Result<domain::ComputeVM> started = StartVM(sampleVM(), base_, root_, clock_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "vm a1 is still running: " + dir() + "/qmp.sock answers; its disk is left alone");
  EXPECT_EQ(ReadAll(dir() + "/disk.qcow2"), "the guest's data");
  EXPECT_EQ(entries(dir()), (std::vector<std::string>{"disk.qcow2", "qmp.sock"}));
  EXPECT_EQ(callNames(), (std::vector<std::string>{"systemctl --user is-active vm-a1"}));
}

TEST_F(StartVMTest, BusyQmpSocketCountsAsAnswering) {
  // A listener whose backlog is full (QEMU serves one client at a time):
  // connecting fails at once with EAGAIN, yet a QEMU is there.
  fs::create_directories(dir());
  testsupport::WriteFile(dir() + "/disk.qcow2", "the guest's data");
  const std::string path = dir() + "/qmp.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Result<domain::ComputeVM> started = StartVM(sampleVM(), base_, root_, clock_);
  ::close(waiting);
  ::close(listener);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "vm a1 is still running: " + path + " answers; its disk is left alone");
  EXPECT_EQ(ReadAll(dir() + "/disk.qcow2"), "the guest's data");
}

TEST_F(StartVMTest, LeftoverOfAStartThatNeverCameUpIsReplaced) {
  // A QEMU that died during start-up: its sockets stay and refuse connections.
  fs::create_directories(dir() + "/cloudinit");
  testsupport::WriteFile(dir() + "/disk.qcow2", "leftover");
  testsupport::WriteFile(dir() + "/cloudinit/user-data", "old");
  EXPECT_TRUE(testsupport::StaleSocket(dir() + "/qmp.sock"));
  install({.runStatus = 1, .runOutput = "Failed to connect to bus: No medium found"});
  Result<domain::ComputeVM> started = StartVM(sampleVM(), base_, root_, clock_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "systemd-run: exit status 1 (Failed to connect to bus: No medium found)");
  EXPECT_EQ(imageInfo(dir() + "/disk.qcow2")["backing-filename"], base_);
  EXPECT_EQ(testsupport::Lines(ReadAll(dir() + "/cloudinit/user-data")).size(), 36u);
}

TEST_F(StartVMTest, SystemdRunFailureKeepsTheDirectoryAndStopsNothing) {
  install({.runStatus = 1, .runOutput = "Failed to connect to bus: No medium found"});
  Result<domain::ComputeVM> started = StartVM(sampleVM(), base_, root_, clock_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "systemd-run: exit status 1 (Failed to connect to bus: No medium found)");
  EXPECT_EQ(entries(dir()),
            (std::vector<std::string>{"cloudinit", "cloudinit.iso", "cloudinit/meta-data",
                                      "cloudinit/user-data", "disk.qcow2"}));
  EXPECT_EQ(callNames(),
            (std::vector<std::string>{"systemctl --user is-active vm-a1", "systemd-run ..."}));
  std::vector<std::string> lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("level=INFO msg=\"vm start\" ownerId=a1 port=")) << lines[2];
}

TEST_F(StartVMTest, EarlierStepFailuresLeaveWhatWasMadeAndRunNoUnit) {
  struct Case {
    std::string name = {};
    std::function<std::string()> prepare = {};  // returns the expected error
    std::vector<std::string> left = {};         // entries of the VM directory
  };
  const std::vector<Case> cases = {
      {"vm directory cannot be made",
       [&] {
         fs::remove_all(root_);
         testsupport::WriteFile(root_, "");
         return "mkdir vm dir: mkdir " + root_ + ": Not a directory";
       },
       {}},
      {"qemu-img fails",
       [&] {
         fs::remove(base_);
         return "qemu-img create: exit status 1 (qemu-img: " + dir() +
                "/disk.qcow2: Could not open '" + base_ +
                "': No such file or directory\nCould not open backing image.)";
       },
       {}},
      {"the seed image fails",
       [&] {
         fs::create_directories(dir() + "/cloudinit.iso");
         return "";  // genisoimage's own text, checked by prefix
       },
       {"cloudinit", "cloudinit.iso", "cloudinit/meta-data", "cloudinit/user-data", "disk.qcow2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (!fs::exists(base_)) MustRun({"qemu-img", "create", "-f", "qcow2", base_, "64M"});
    fs::remove(tmp_ / "bin/calls");
    const std::string error = c.prepare();
    Result<domain::ComputeVM> started = StartVM(sampleVM(), base_, root_, clock_);
    ASSERT_FALSE(started);
    if (error.empty()) {
      EXPECT_TRUE(started.error().message().starts_with("genisoimage: exit status 21 ("))
          << started.error().message();
    } else {
      EXPECT_EQ(started.error().message(), error);
    }
    EXPECT_EQ(entries(dir()), c.left);
    EXPECT_EQ(callNames(), (std::vector<std::string>{"systemctl --user is-active vm-a1"}));
  }
}

TEST_F(StartVMTest, SocketThatNeverAppearsIsTornDown) {
  Result<domain::ComputeVM> started = StartVM(sampleVM(), base_, root_, clock_);
  ASSERT_FALSE(started);
  const std::string cause =
      "qmp socket not ready: stat " + dir() + "/qmp.sock: No such file or directory";
  EXPECT_EQ(started.error().message(), "vm not running: " + cause);
  // Tries at 0, 200, ..., 3200 ms on the wait's clock: the last one is the
  // first past the 3 s deadline.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(16, 200ms));
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_EQ(callNames(), (std::vector<std::string>{
                             "systemctl --user is-active vm-a1",
                             "systemd-run ...",
                             "systemctl --user stop vm-a1",
                             "systemctl --user reset-failed vm-a1",
                         }));
  std::vector<std::string> lines = logs_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "level=ERROR msg=\"vm not reported running via qmp; tearing down for "
                      "retry\" ownerId=a1 err=\"" +
                          cause + "\""),
            lines.end());
  EXPECT_EQ(lines.back(), "level=INFO msg=\"vm dir cleaned\" dir=" + dir());
}

TEST_F(StartVMTest, VMThatStaysPausedIsTornDown) {
  install({.waitForPeer = true});
  startPeer("paused");
  Result<domain::ComputeVM> started = StartVM(sampleVM(), base_, root_, clock_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "vm not running: vm status \"paused\"");
  EXPECT_EQ(answered(*peer_), 17);
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(16, 200ms));
  EXPECT_FALSE(fs::exists(dir()));
  std::vector<std::string> calls = callNames();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl --user stop vm-a1"), calls.end());
  std::vector<std::string> lines = logs_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "level=ERROR msg=\"vm not reported running via qmp; tearing down for "
                      "retry\" ownerId=a1 err=\"vm status \\\"paused\\\"\""),
            lines.end());
}

}  // namespace
}  // namespace compute::qemu
