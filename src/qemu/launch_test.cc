// The start vector and the wait for QMP to report "running": no host program
// runs, the QMP socket is a scripted peer and the wait's clock is a fake.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qemu/internal.h"
#include "qemu/process.h"
#include "support/child.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/qmp_peer.h"
#include "support/sample_vm.h"

namespace compute::qemu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::LogCapture;
using testsupport::QmpPeer;
using testsupport::SampleVM;
using testsupport::StatusReply;
using testsupport::TempDir;
using testsupport::VMDirOf;
using testsupport::WaitFor;

// What a unit option says: the values of "--property=NAME=..." (or of
// "NAME..." for a plain option such as "--unit="), in order.
std::vector<std::string> unitOption(const std::vector<std::string>& argv, std::string_view name) {
  const std::string prefix =
      name.starts_with("--") ? std::string(name) : "--property=" + std::string(name) + "=";
  std::vector<std::string> out;
  for (const std::string& a : argv) {
    if (a.starts_with(prefix)) out.push_back(a.substr(prefix.size()));
  }
  return out;
}

// The values that follow each QEMU option named flag, in order.
std::vector<std::string> qemuOption(const std::vector<std::string>& argv, std::string_view flag) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) out.push_back(argv[i + 1]);
  }
  return out;
}

// argv less each of the QEMU options flags with its value.
std::vector<std::string> withoutQemuOptions(const std::vector<std::string>& argv,
                                            const std::vector<std::string_view>& flags) {
  std::vector<std::string> out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (std::find(flags.begin(), flags.end(), argv[i]) != flags.end() && i + 1 < argv.size()) {
      ++i;
      continue;
    }
    out.push_back(argv[i]);
  }
  return out;
}

using Values = std::vector<std::string>;

// The sample VM with the memory and cores given.
domain::ComputeVM sized(std::string owner, int64_t memoryMb, int64_t cpuCores) {
  domain::ComputeVM vm = SampleVM(std::move(owner));
  vm.Spec.MemoryMb = memoryMb;
  vm.Spec.CPUCores = cpuCores;
  return vm;
}

TEST(BuildSystemdRunCommand, GivesTheFortyElements) {
  const std::vector<std::string> argv =
      BuildSystemdRunCommand(VMDirOf("/srv/vms"), {
                                                      .VM = sized("a1", 2048, 4),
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
      "--property=StandardError=truncate:/srv/vms/a1/stderr.log",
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

TEST(BuildSystemdRunCommand, EmulationReplacesOnlyTheKvmOptions) {
  const BuildArgs args = {
      .VM = sized("a1", 2048, 4),
      .DiskPath = "/srv/vms/a1/disk.qcow2",
      .SSHPort = 22022,
      .CloudInitISO = "/srv/vms/a1/cloudinit.iso",
  };
  std::vector<std::string> kvm = BuildSystemdRunCommand(VMDirOf("/srv/vms"), args);
  BuildArgs emulated = args;
  emulated.Launch.Emulate = true;
  const std::vector<std::string> tcg = BuildSystemdRunCommand(VMDirOf("/srv/vms"), emulated);
  ASSERT_EQ(tcg.size(), 41u);
  EXPECT_EQ(std::vector<std::string>(tcg.begin() + 15, tcg.begin() + 19),
            (std::vector<std::string>{"-accel", "tcg", "-cpu", "max"}));
  kvm.erase(kvm.begin() + 15, kvm.begin() + 18);
  std::vector<std::string> rest = tcg;
  rest.erase(rest.begin() + 15, rest.begin() + 19);
  EXPECT_EQ(rest, kvm);
}

TEST(BuildSystemdRunCommand, QemusStderrGoesToTheJournalWhenItsPathIsNotPlain) {
  for (const std::string root : {"/srv/my vms", "srv/vms", "/srv/%h"}) {
    const std::vector<std::string> argv = BuildSystemdRunCommand(
        VMDirOf(root), {.VM = sized("a1", 2048, 4), .DiskPath = "d", .CloudInitISO = "c"});
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--property=StandardError=journal"), 1) << root;
  }
}

TEST(BuildSystemdRunCommand, PowerDownOnTheUnitsStopAddsTwoUnitOptions) {
  const BuildArgs args{
      .VM = SampleVM(),
      .DiskPath = "/srv/vms/a1/disk.qcow2",
      .SSHPort = 22022,
      .CloudInitISO = "/srv/vms/a1/cloudinit.iso",
  };
  const std::vector<std::string> plain = BuildSystemdRunCommand(VMDirOf("/srv/vms"), args);
  struct Case {
    std::chrono::milliseconds timeout;
    std::string socat;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(30000),
       "/usr/bin/socat",
       {"--property=ExecStop=-/usr/bin/socat -t 30.000 OPEN:power-down.qmp,rdonly!!STDOUT "
        "UNIX-CONNECT:qmp.sock,shut-none",
        "--property=TimeoutStopSec=45000ms"}},
      {std::chrono::milliseconds(1500),
       "/bin/socat",
       {"--property=ExecStop=-/bin/socat -t 1.500 OPEN:power-down.qmp,rdonly!!STDOUT "
        "UNIX-CONNECT:qmp.sock,shut-none",
        "--property=TimeoutStopSec=16500ms"}},
      // Either alone asks for nothing.
      {std::chrono::milliseconds(0), "/usr/bin/socat", {}},
      {std::chrono::milliseconds(30000), "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    BuildArgs withStop = args;
    withStop.Launch.PowerDownTimeout = c.timeout;
    withStop.Socat = c.socat;
    std::vector<std::string> argv = BuildSystemdRunCommand(VMDirOf("/srv/vms"), withStop);
    ASSERT_EQ(argv.size(), plain.size() + c.added.size());
    // Unit options, so before the command; all else as without them.
    const auto command = std::find(argv.begin(), argv.end(), std::string(kQemuBinary));
    for (const std::string& added : c.added) {
      EXPECT_LT(std::find(argv.begin(), argv.end(), added), command) << added;
    }
    std::erase_if(argv, [&](const std::string& a) {
      return std::find(c.added.begin(), c.added.end(), a) != c.added.end();
    });
    EXPECT_EQ(argv, plain);
  }
}

// Confinement adds the sandbox's unit options before QEMU and QEMU's own
// sandbox at the end, and asks an emulating QEMU to keep its generated code
// never writable and executable at once; nothing else changes.
TEST(BuildSystemdRunCommand, ConfinementAddsTheSandboxAndNothingElse) {
  // clang-format off
  const std::vector<std::string> namespaces = {
      "--property=PrivateUsers=yes",
      "--property=ProtectSystem=strict",
      "--property=ProtectHome=yes",
      "--property=PrivateTmp=yes",
      "--property=PrivateDevices=yes",
      "--property=PrivateMounts=yes",
      "--property=ProtectKernelTunables=yes",
      "--property=ProtectKernelModules=yes",
      "--property=ProtectKernelLogs=yes",
      "--property=ProtectControlGroups=yes",
      "--property=ProtectClock=yes",
      "--property=ProtectHostname=yes",
      "--property=TemporaryFileSystem=/srv/vms:ro",
      "--property=BindPaths=/srv/vms/a1",
      "--property=BindReadOnlyPaths=/srv/images/base.qcow2",
  };
  // clang-format on
  const std::vector<std::string> limits = {
      "--property=NoNewPrivileges=yes",
      "--property=RestrictSUIDSGID=yes",
      "--property=RestrictRealtime=yes",
      "--property=RestrictNamespaces=yes",
      "--property=LockPersonality=yes",
      "--property=SystemCallArchitectures=native",
      "--property=SystemCallFilter=@system-service",
      "--property=SystemCallFilter=seccomp",
      "--property=RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
      "--property=CapabilityBoundingSet=",
      "--property=UMask=0077",
      "--property=MemoryDenyWriteExecute=yes",
  };
  // QEMU with KVM gets the device it opens, whatever this machine has.
  const std::string kvmBind = fmt::format("--property=BindPaths={}", kKVMDevice);
  struct Case {
    bool emulate = false;
    std::string hidden = {};
    std::vector<std::string> between = {};  // after the namespace options
  };
  const Case cases[] = {
      {false,
       "/etc/compute",
       {kvmBind, "--property=InaccessiblePaths=-/etc/compute",
        "--property=InaccessiblePaths=-/srv/disks"}},
      {false, "", {kvmBind, "--property=InaccessiblePaths=-/srv/disks"}},
      {true,
       "/etc/compute/config.yaml",
       {"--property=InaccessiblePaths=-/etc/compute/config.yaml",
        "--property=InaccessiblePaths=-/srv/disks"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.emulate);
    BuildArgs args = {
        .VM = sized("a1", 2048, 4),
        .DiskPath = "/srv/vms/a1/disk.qcow2",
        .SSHPort = 22022,
        .CloudInitISO = "/srv/vms/a1/cloudinit.iso",
        .Launch = {.Emulate = c.emulate},
    };
    const std::vector<std::string> plain = BuildSystemdRunCommand(VMDirOf("/srv/vms/"), args);
    args.Launch.Confine = {.Strict = true,
                           .WorkDirRoot = "/srv/vms/",
                           .BaseImagePath = "/srv/images//base.qcow2",
                           .Hidden = c.hidden,
                           // Only the first is closed: the others are private
                           // already or hold what the VM needs.
                           .DiskRoots = {"/srv/disks/", "/", "/dev/mapper", "/srv", "/srv/images"}};
    std::vector<std::string> confined = BuildSystemdRunCommand(VMDirOf("/srv/vms/"), args);
    std::vector<std::string> unit = namespaces;
    unit.insert(unit.end(), c.between.begin(), c.between.end());
    unit.insert(unit.end(), limits.begin(), limits.end());
    const auto options = static_cast<long>(unit.size());
    ASSERT_EQ(confined.size(), plain.size() + unit.size() + 2);
    EXPECT_EQ(std::vector<std::string>(confined.begin() + 14, confined.begin() + 14 + options),
              unit);
    EXPECT_EQ(std::vector<std::string>(confined.end() - 2, confined.end()),
              (std::vector<std::string>{
                  "-sandbox",
                  "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"}));
    confined.erase(confined.end() - 2, confined.end());
    confined.erase(confined.begin() + 14, confined.begin() + 14 + options);
    if (c.emulate) {
      EXPECT_EQ(confined[16], "tcg,split-wx=on");
      confined[16] = "tcg";
    }
    EXPECT_EQ(confined, plain);
  }
}

// Only the console's two elements change, to four; a comma in the path is
// doubled, as QEMU's option lists read it.
TEST(BuildSystemdRunCommand, AnAppendedConsoleIsAChardevOfItsOwn) {
  struct Case {
    std::string root = {};
    std::string pathOption = {};
  };
  const Case cases[] = {
      {"/srv/vms", "path=/srv/vms/a1/console.log"},
      {"/srv/v,ms", "path=/srv/v,,ms/a1/console.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    BuildArgs args = {
        .VM = sized("a1", 2048, 4),
        .DiskPath = c.root + "/a1/disk.qcow2",
        .SSHPort = 22022,
        .CloudInitISO = c.root + "/a1/cloudinit.iso",
    };
    std::vector<std::string> plain = BuildSystemdRunCommand(VMDirOf(c.root), args);
    args.Launch.AppendConsole = true;
    const std::vector<std::string> appended = BuildSystemdRunCommand(VMDirOf(c.root), args);
    EXPECT_EQ(qemuOption(appended, "-chardev"),
              Values{"file,id=console0," + c.pathOption + ",append=on"});
    EXPECT_EQ(qemuOption(appended, "-serial"), Values{"chardev:console0"});
    EXPECT_EQ(qemuOption(plain, "-chardev"), Values{});
    EXPECT_EQ(qemuOption(plain, "-serial"), Values{"file:" + c.root + "/a1/console.log"});
    // All else as without it.
    EXPECT_EQ(withoutQemuOptions(appended, {"-chardev", "-serial"}),
              withoutQemuOptions(plain, {"-serial"}));
  }
}

// What the configuration asks of each launch; a confined VM is kept from the
// configuration's directory, or from the file alone where that directory
// also holds what the VMs need.
TEST(LaunchOptionsOf, TheConfigurationsChoicesAndWhatAConfinedVMMayNotSee) {
  config::Config cfg;
  cfg.VM.WorkDirRoot = "/srv/vms";
  cfg.VM.BaseImagePath = "/srv/images/base.qcow2";
  cfg.VM.Accelerator = std::string(config::kAccelTCG);
  cfg.VM.StartTimeoutMs = 9000;
  cfg.VM.ShutdownTimeoutMs = 30000;
  cfg.VM.ConsoleLogMaxBytes = int64_t{1} << 20;
  cfg.Source = "/etc/compute/config.yaml";
  const LaunchOptions open = LaunchOptionsOf(cfg);
  EXPECT_TRUE(open.Emulate);
  EXPECT_EQ(open.StartTimeout, 9s);
  EXPECT_EQ(open.PowerDownTimeout, 30s);
  EXPECT_TRUE(open.AppendConsole);
  EXPECT_FALSE(open.Confine.Strict);

  cfg.VM.Confinement = std::string(config::kConfineStrict);
  cfg.VM.DiskRoots = {"/srv/disks"};
  struct Case {
    std::string source;
    std::string hidden;
  };
  const Case cases[] = {
      {"/etc/compute/config.yaml", "/etc/compute"},
      {"/srv/config.yaml", "/srv/config.yaml"},  // beside the VMs' directory
      {"/srv/images/config.yaml", "/srv/images/config.yaml"},
      {"/config.yaml", "/config.yaml"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    cfg.Source = c.source;
    const LaunchOptions confined = LaunchOptionsOf(cfg);
    EXPECT_TRUE(confined.Confine.Strict);
    EXPECT_EQ(confined.Confine.WorkDirRoot, "/srv/vms");
    EXPECT_EQ(confined.Confine.BaseImagePath, "/srv/images/base.qcow2");
    EXPECT_EQ(confined.Confine.DiskRoots, std::vector<std::string>{"/srv/disks"});
    EXPECT_EQ(confined.Confine.Hidden, c.hidden);
  }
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
        VMDirOf("r"), {.VM = sized("a1", c.memory, c.cores), .SSHPort = 10000});
    EXPECT_EQ(unitOption(argv, "CPUQuota"), Values{c.quota});
    EXPECT_EQ(unitOption(argv, "MemoryMax"), Values{c.memoryMax});
    EXPECT_EQ(qemuOption(argv, "-m"), Values{std::to_string(c.memory)});
    EXPECT_EQ(qemuOption(argv, "-smp"), Values{std::to_string(c.cores)});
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
        VMDirOf(c.root, "b2"),
        {.VM = SampleVM("b2"), .DiskPath = "D", .SSHPort = 60000, .CloudInitISO = "I"});
    EXPECT_EQ(unitOption(argv, "--unit="), Values{"vm-b2"});
    EXPECT_EQ(unitOption(argv, "Description"), Values{"QEMU VM vm-b2"});
    EXPECT_EQ(unitOption(argv, "WorkingDirectory"), Values{c.dir});
    EXPECT_EQ(qemuOption(argv, "-name"), Values{"vm-b2"});
    EXPECT_EQ(qemuOption(argv, "-drive"),
              (Values{"if=virtio,file=D,format=qcow2,cache=none,aio=io_uring,discard=unmap",
                      "if=virtio,media=cdrom,readonly=on,file=I"}));
    EXPECT_EQ(qemuOption(argv, "-netdev"), Values{"user,id=net0,hostfwd=tcp::60000-:22"});
    EXPECT_EQ(qemuOption(argv, "-monitor"),
              Values{"unix:" + c.dir + "/monitor.sock,server,nowait"});
    EXPECT_EQ(qemuOption(argv, "-qmp"), Values{"unix:" + c.dir + "/qmp.sock,server,nowait"});
    EXPECT_EQ(qemuOption(argv, "-serial"), Values{"file:" + c.dir + "/console.log"});
  }
}

// A peer's answer to every query-status: running.
std::string running(int) { return StatusReply("running"); }

class WaitForVMRunningTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_ / "root/a1"); }
  std::string socket() const { return tmp_ / "root/a1/qmp.sock"; }
  // Starts a peer that answers reply(n) on its n-th connection and waits until it listens.
  void startPeer(std::function<std::string(int)> reply) {
    peer_.emplace(socket(), testsupport::AnsweringStatus(std::move(reply)));
    ASSERT_TRUE(WaitFor([&] { return peer_->Listening(); }));
  }
  // A wait with no time left. On the real clock a try takes time, so the
  // first try is already past the deadline: there is no pause to pay.
  Result<> tryOnce() { return waitForVMRunning(VMDirOf(tmp_ / "root"), 0ms, base::RealClock()); }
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
  startPeer([](int) { return StatusReply("running"); });
  Result<> up = waitForVMRunning(VMDirOf(tmp_ / "root"), 60s, clock_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(testsupport::CountCommands(*peer_, "query-status"), 1);
  EXPECT_EQ(connectLogs(), 1);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(WaitForVMRunningTest, TriesAgainUntilRunning) {
  startPeer([](int n) { return StatusReply(n < 2 ? "paused" : "running"); });
  Result<> up = waitForVMRunning(VMDirOf(tmp_ / "root"), 60s, clock_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(testsupport::CountCommands(*peer_, "query-status"), 3);
  // Only the first try says so at INFO.
  EXPECT_EQ(connectLogs(), 1);
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(2, 200ms));
}

TEST_F(WaitForVMRunningTest, ZeroTimeoutMakesExactlyOneTryAndQuotesTheState) {
  struct Case {
    std::string reply = {};
    std::string error = {};  // empty: success
  };
  const Case cases[] = {
      {StatusReply("running"), ""},
      {StatusReply("paused"), "vm status \"paused\""},
      {StatusReply("Running"), "vm status \"Running\""},
      {StatusReply("prelaunch"), "vm status \"prelaunch\""},
      {StatusReply(""), "vm status \"\""},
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

// While the socket is missing, a pause waits on the VM directory as well: the
// bind ends it before any of its time has passed.
TEST_F(WaitForVMRunningTest, ASocketBoundDuringAPauseEndsItAtOnce) {
  const base::TimePoint start = clock_.Now();
  clock_.OnSleep([&] {
    if (!peer_) peer_.emplace(socket(), testsupport::AnsweringStatus(running));
  });
  Result<> up = waitForVMRunning(VMDirOf(tmp_ / "root"), 60s, clock_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(1, 200ms));
  EXPECT_EQ(clock_.Now(), start);
  EXPECT_EQ(testsupport::CountCommands(*peer_, "query-status"), 1);
}

TEST_F(WaitForVMRunningTest, ASocketThatDoesNotListenYetAtTheWakeIsTriedAgainSoon) {
  // The bind wakes the wait before QEMU listens; it listens during the short
  // pause that follows.
  const base::TimePoint start = clock_.Now();
  int pauses = 0;
  clock_.OnSleep([&] {
    if (++pauses == 1) {
      EXPECT_TRUE(testsupport::StaleSocket(socket()));  // bound, not listening
    } else if (!peer_) {
      fs::remove(socket());
      peer_.emplace(socket(), testsupport::AnsweringStatus(running));
    }
  });
  Result<> up = waitForVMRunning(VMDirOf(tmp_ / "root"), 60s, clock_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{200ms, 10ms}));
  EXPECT_EQ(clock_.Now() - start, 10ms);
  EXPECT_EQ(connectLogs(), 1);
}

// The unit's state is asked only while no QEMU listens: one that has ended
// fails the wait at once instead of at the deadline.
TEST_F(WaitForVMRunningTest, AQemuThatHasEndedFailsTheWaitAtOnce) {
  int asked = 0;
  auto endsAtTheThirdAsk = [&]() -> std::optional<std::string> {
    if (++asked < 3) return std::nullopt;
    return "unit vm-a1 is failed: qemu: cannot set up guest memory";
  };
  Result<> up = waitForVMRunning(VMDirOf(tmp_ / "root"), 60s, clock_, endsAtTheThirdAsk);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "qemu ended: unit vm-a1 is failed: qemu: cannot set up guest memory");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(2, 200ms));

  asked = 0;
  startPeer([](int n) { return StatusReply(n < 2 ? "paused" : "running"); });
  up = waitForVMRunning(VMDirOf(tmp_ / "root"), 60s, clock_, endsAtTheThirdAsk);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(asked, 0);
}

TEST_F(WaitForVMRunningTest, AStaleSocketEndsItsPauseWhenTheNewQemuBindsAgain) {
  // A socket left by an earlier QEMU refuses until the new one replaces it,
  // which is a new entry of the directory.
  EXPECT_TRUE(testsupport::StaleSocket(socket()));
  const base::TimePoint start = clock_.Now();
  clock_.OnSleep([&] {
    if (peer_) return;
    fs::remove(socket());
    peer_.emplace(socket(), testsupport::AnsweringStatus(running));
  });
  Result<> up = waitForVMRunning(VMDirOf(tmp_ / "root"), 60s, clock_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(1, 200ms));
  EXPECT_EQ(clock_.Now() - start, 0ms) << "the pause went on after the new bind";
}

TEST_F(WaitForVMRunningTest, AnotherEntryEndsOnePauseAndTheNextWaitsAgain) {
  // QEMU makes its console before its socket, which never comes here.
  const base::TimePoint start = clock_.Now();
  bool made = false;
  clock_.OnSleep([&] {
    if (made) return;
    testsupport::WriteFile(tmp_ / "root/a1/console.log", "");
    made = true;
  });
  Result<> up = waitForVMRunning(VMDirOf(tmp_ / "root"), 1s, clock_);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "qmp socket not ready: stat " + socket() + ": No such file or directory");
  // Tries at 0 ms twice (the first pause ended at once), then at 200, ...,
  // 1200 ms: the last one is the first past the deadline.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(7, 200ms));
  EXPECT_EQ(clock_.Now() - start, 1200ms);
}

TEST_F(WaitForVMRunningTest, ASocketThatDoesNotRunYetPausesInFullWhateverAppears) {
  startPeer([](int n) { return StatusReply(n < 2 ? "paused" : "running"); });
  const base::TimePoint start = clock_.Now();
  int entries = 0;
  clock_.OnSleep(
      [&] { testsupport::WriteFile(tmp_ / ("root/a1/entry" + std::to_string(++entries)), ""); });
  Result<> up = waitForVMRunning(VMDirOf(tmp_ / "root"), 60s, clock_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(2, 200ms));
  EXPECT_EQ(clock_.Now() - start, 400ms);
}

TEST_F(WaitForVMRunningTest, ADirectoryThatIsNotThereYetGetsPlainPauses) {
  // It cannot be watched; QEMU's side makes it and the socket during the
  // first pause, which still runs its course.
  fs::remove_all(tmp_ / "root/a1");
  const base::TimePoint start = clock_.Now();
  clock_.OnSleep([&] {
    if (peer_) return;
    fs::create_directories(tmp_ / "root/a1");
    peer_.emplace(socket(), testsupport::AnsweringStatus(running));
  });
  Result<> up = waitForVMRunning(VMDirOf(tmp_ / "root"), 60s, clock_);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(1, 200ms));
  EXPECT_EQ(clock_.Now() - start, 200ms);
}

TEST_F(WaitForVMRunningTest, WithoutInotifyThePausesArePlain) {
  // An entry made during the first pause (a directory: no descriptor needed)
  // does not end it.
  const base::TimePoint start = clock_.Now();
  bool made = false;
  clock_.OnSleep([&] {
    if (made) return;
    fs::create_directory(tmp_ / "root/a1/cloudinit");
    made = true;
  });
  // The sanitizers check a virtual call's object once per type, with a pipe
  // they open: that check is made here, while descriptors are still free.
  base::Clock& asClock = clock_;
  (void)asClock.Now();
  Result<> up = [&] {
    testsupport::ScopedNoFreeDescriptor full;
    return waitForVMRunning(VMDirOf(tmp_ / "root"), 400ms, clock_);
  }();
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "qmp socket not ready: stat " + socket() + ": No such file or directory");
  // Tries at 0, 200, 400 and 600 ms, every pause in full.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(3, 200ms));
  EXPECT_EQ(clock_.Now() - start, 600ms);
}

// The real clock, counting the waits on a descriptor that have begun.
class CountingRealClock : public base::Clock {
 public:
  base::TimePoint Now() override { return base::RealClock().Now(); }
  void Sleep(std::chrono::nanoseconds d) override { base::RealClock().Sleep(d); }
  bool SleepUntil(base::TimePoint deadline, const base::Cancellation& cancel) override {
    return base::RealClock().SleepUntil(deadline, cancel);
  }
  bool WaitReadable(int fd, std::chrono::nanoseconds d) override {
    ++waits;
    return base::RealClock().WaitReadable(fd, d);
  }
  std::atomic<int> waits = 0;
};

TEST_F(WaitForVMRunningTest, OnTheRealClockASocketBoundDuringAWaitIsFound) {
  CountingRealClock clock;
  std::thread qemu([&] {
    if (WaitFor([&] { return clock.waits > 0; })) {
      peer_.emplace(socket(), testsupport::AnsweringStatus(running));
    }
  });
  Result<> up = waitForVMRunning(VMDirOf(tmp_ / "root"), 60s, clock);
  qemu.join();
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_GE(clock.waits, 1);
}

}  // namespace
}  // namespace compute::qemu
