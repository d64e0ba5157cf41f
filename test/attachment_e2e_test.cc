// Disk hot-plug and unplug against a real QEMU started through the
// service-manager stand-ins: first the disk operations alone, then the agent
// binary with the development control plane.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "attachment/attachment.h"
#include "attachment/device_path.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "hostsim/sim_env.h"
#include "qemu/cloudinit.h"
#include "qemu/ports.h"
#include "qemu/process.h"
#include "qmp/client.h"
#include "support/agent.h"
#include "support/child.h"
#include "support/files.h"
#include "support/held_files.h"
#include "support/log_capture.h"
#include "support/qmp_query.h"
#include "support/sample_vm.h"

namespace compute {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using attachment::AttachArgs;
using nlohmann::json;
using testsupport::CountOf;
using testsupport::Has;
using testsupport::MustRun;
using testsupport::PciDeviceIDs;
using testsupport::QmpReturn;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WaitFor;

constexpr auto kBound = 60s;

// A raw image of 1 MiB.
void makeRaw(const std::string& path) { MustRun({"qemu-img", "create", "-f", "raw", path, "1M"}); }

// The guest: a boot sector that halts between polls of the ACPI PCI hot-plug
// "down" register and writes what it reads to the eject register, so that an
// unplug request completes. Made into a qcow2 base image.
void makeEjectorBase(const std::string& dir, const std::string& base) {
  std::string sector = {'\xFB', '\xF4', '\xBA', '\x04', '\xAE', '\x66', '\xED',
                        '\x66', '\x85', '\xC0', '\x74', '\xF5', '\xBA', '\x08',
                        '\xAE', '\x66', '\xEF', '\xEB', '\xEE'};
  sector.resize(510, '\0');
  sector += "\x55\xAA";
  std::ofstream(dir + "/boot.img", std::ios::binary) << sector;
  MustRun({"qemu-img", "convert", "-O", "qcow2", dir + "/boot.img", base});
}

// One block backend of query-block that holds a node.
struct Backend {
  std::string device = {};  // "none0" for a drive_add drive, "" for a device's own
  std::string node = {};
  std::string file = {};
  std::string qdev = {};  // the device using it, if any
  bool operator==(const Backend&) const = default;
};

std::vector<Backend> blockBackends(const std::string& socket) {
  std::vector<Backend> out;
  json list = QmpReturn(socket, R"({"execute": "query-block"})");
  if (!list.is_array()) return out;
  for (const json& b : list) {
    if (!b.contains("inserted")) continue;
    out.push_back({.device = b.value("device", ""),
                   .node = b["inserted"].value("node-name", ""),
                   .file = b["inserted"].value("file", ""),
                   .qdev = b.value("qdev", "")});
  }
  return out;
}

// The backends that hold node.
std::vector<Backend> holding(const std::vector<Backend>& all, const std::string& node) {
  std::vector<Backend> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const Backend& b) { return b.node == node; });
  return out;
}

bool pciHas(const std::string& socket, const std::string& id) {
  std::vector<std::string> ids = PciDeviceIDs(socket);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether the guest runs the boot sector (it is then ready to acknowledge unplugs).
bool guestBooted(const std::string& socket) {
  json text = QmpReturn(
      socket,
      R"({"execute": "human-monitor-command", "arguments": {"command-line": "info registers"}})");
  return text.is_string() && Has(text.get<std::string>(), "EIP=00007c");
}

// Sits between one client and QEMU's QMP socket: listens at path, forwards the
// one connection it accepts to upstream in both directions, and keeps what
// QEMU sent.
class QmpTap {
 public:
  QmpTap(const std::string& path, std::string upstream) : upstream_(std::move(upstream)) {
    fs::create_directories(fs::path(path).parent_path());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 1) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "tap: " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~QmpTap() {
    Stop();
    for (int fd : {listen_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
  }
  // What QEMU sent through the tap; read after Stop().
  const std::string& FromQemu() const { return fromQemu_; }

 private:
  static sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  void run() {
    pollfd first[2] = {{.fd = listen_, .events = POLLIN, .revents = 0},
                       {.fd = stop_[0], .events = POLLIN, .revents = 0}};
    if (::poll(first, 2, 60000) <= 0 || first[1].revents != 0) return;
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    int qemu = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(upstream_);
    if (client < 0 || ::connect(qemu, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "tap connect: " << std::strerror(errno);
    } else {
      pump(client, qemu);
    }
    if (client >= 0) ::close(client);
    ::close(qemu);
  }

  // Copies both ways until either side ends or the test stops the tap.
  void pump(int client, int qemu) {
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{.fd = client, .events = POLLIN, .revents = 0},
                     {.fd = qemu, .events = POLLIN, .revents = 0},
                     {.fd = stop_[0], .events = POLLIN, .revents = 0}};
      if (::poll(p, 3, 60000) <= 0 || p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (i == 1) fromQemu_.append(buf, static_cast<size_t>(n));
        if (::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::string upstream_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::string fromQemu_;
};

// The disk operations on a VM started as the agent starts it.
class AttachQemuTest : public ::testing::Test {
 protected:
  AttachQemuTest() : sim_(tmp_.path() + "/systemd") {}

  void SetUp() override {
    root_ = tmp_ / "vms";
    disks_ = tmp_ / "disks";
    fs::create_directories(root_);
    fs::create_directories(disks_);
    makeEjectorBase(tmp_.path(), tmp_ / "base.qcow2");
  }

  void TearDown() override { EXPECT_TRUE(sim_.StopAll()) << "a QEMU did not end"; }

  std::string socket() const { return root_ + "/a1/qmp.sock"; }

  // Starts VM a1 the way the agent does (confined: with QEMU's own sandbox;
  // the stand-in leaves out the unit's), and waits (generously) until it runs
  // and the guest can acknowledge unplugs.
  void startVM(bool confined = false) {
    domain::ComputeVM vm = {
        .Spec = {.Name = "web", .MemoryMb = 128, .CPUCores = 1, .Login = "alice", .Password = "pw"},
        .OwnerID = "a1"};
    const domain::VMDir dir = domain::VMDir::For(root_, "a1").value();
    Result<std::string> disk = qemu::CreateVMDisk(dir, tmp_ / "base.qcow2");
    ASSERT_TRUE(disk) << disk.error().message();
    Result<std::string> iso = qemu::CreateCloudInitISO(vm, dir);
    ASSERT_TRUE(iso) << iso.error().message();
    Result<int> port = qemu::FindAvailablePort();
    ASSERT_TRUE(port) << port.error().message();
    base::RunResult started = base::RunProgram(qemu::BuildSystemdRunCommand(
        dir, {.VM = vm,
              .DiskPath = *disk,
              .SSHPort = *port,
              .CloudInitISO = *iso,
              .Launch = {.Emulate = true,
                         .Confine = {.Strict = confined,
                                     .WorkDirRoot = root_,
                                     .BaseImagePath = tmp_ / "base.qcow2"}}}));
    ASSERT_FALSE(started.error) << started.error->message() << ": " << started.output;
    ASSERT_TRUE(WaitFor(
        [&] {
          qmp::Client c = qmp::NewClient(socket(), 1s);
          if (!c.Connect()) return false;
          Result<std::string> status = c.QueryStatus();
          return status && *status == "running";
        },
        kBound))
        << sim_.Journal("vm-a1.service");
    ASSERT_TRUE(WaitFor([&] { return guestBooted(socket()); }, kBound));
    clearLogs();
  }

  std::vector<std::string> logs() const { return logs_.Untimed(); }
  void clearLogs() { logs_.Clear(); }

  TempDir tmp_;
  hostsim::Sim sim_;
  std::string root_;
  std::string disks_;
  testsupport::LogCapture logs_;
};

TEST_F(AttachQemuTest, AttachedDiskIsHeldByQemuAndDetachCompletesTheUnplug) {
  startVM();
  const std::string hot = disks_ + "/hot.raw";
  makeRaw(hot);

  Result<> attached =
      attachment::AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "d-1", hot)});
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ(logs(),
            (std::vector<std::string>{"level=INFO msg=\"attach disk\" vm=a1 disk=d-1\n",
                                      "level=INFO msg=\"qmp connect\" path=" + socket() + "\n",
                                      "level=INFO msg=\"attach disk ok\" vm=a1 disk=d-1\n"}));
  // The drive's own backend and the one of the device that uses it.
  EXPECT_EQ(
      holding(blockBackends(socket()), "blk_d_1"),
      (std::vector<Backend>{
          {.device = "none0", .node = "blk_d_1", .file = hot},
          {.node = "blk_d_1", .file = hot, .qdev = "/machine/peripheral/hot_d_1/virtio-backend"}}));
  EXPECT_TRUE(pciHas(socket(), "hot_d_1"));

  // Detach through a tap that keeps what QEMU says during the conversation.
  const std::string tapRoot = tmp_ / "tap";
  QmpTap tap(tapRoot + "/a1/qmp.sock", socket());
  clearLogs();
  Result<> detached = attachment::DetachDisk(tapRoot, testsupport::DiskSpec("a1", "d-1"));
  ASSERT_TRUE(detached) << detached.error().message();
  tap.Stop();
  // The guest acknowledged the unplug while the client skipped the events.
  EXPECT_TRUE(Has(
      tap.FromQemu(),
      R"("event": "DEVICE_DELETED", "data": {"device": "hot_d_1", "path": "/machine/peripheral/hot_d_1"}})"))
      << tap.FromQemu();
  std::vector<std::string> lines = logs();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "level=INFO msg=\"detach disk\" vm=a1 disk=d-1\n");
  // This QEMU keeps the drive's node in use after the unplug...
  EXPECT_EQ(lines[2],
            "level=WARN msg=\"blockdev still in use; treating as deferred cleanup (device_del "
            "queued, node will be freed on VM shutdown)\" vm=a1 node=blk_d_1\n");
  EXPECT_EQ(CountOf(tap.FromQemu(), "Node blk_d_1 is in use"), 10);
  // ...until the drive itself is deleted.
  EXPECT_EQ(lines[3], "level=WARN msg=\"leftover drive deleted\" vm=a1 drive=none0\n");

  EXPECT_FALSE(pciHas(socket(), "hot_d_1"));
  EXPECT_TRUE(holding(blockBackends(socket()), "blk_d_1").empty());
  const pid_t qemu = sim_.Pid("vm-a1.service");
  ASSERT_GT(qemu, 0);
  EXPECT_FALSE(testsupport::HasOpen(qemu, hot));
  EXPECT_EQ(testsupport::WriteAsAnotherProcess(hot), "");
}

TEST_F(AttachQemuTest, DetachedDiskAttachesAgainWithItsOwnFileOrAnother) {
  startVM();
  const std::string hot = disks_ + "/hot.raw";
  const std::string other = disks_ + "/other.raw";
  makeRaw(hot);
  makeRaw(other);
  const std::vector<std::string> firstAttach = {
      "level=INFO msg=\"attach disk\" vm=a1 disk=d-1\n",
      "level=INFO msg=\"qmp connect\" path=" + socket() + "\n",
      "level=INFO msg=\"attach disk ok\" vm=a1 disk=d-1\n"};

  ASSERT_TRUE(attachment::AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "d-1", hot)}));
  ASSERT_TRUE(attachment::DetachDisk(root_, testsupport::DiskSpec("a1", "d-1")));
  ASSERT_TRUE(WaitFor([&] { return !pciHas(socket(), "hot_d_1"); }, kBound));

  // Nothing of the disk is left, so it attaches as the first time.
  clearLogs();
  Result<> again = attachment::AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "d-1", hot)});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(logs(), firstAttach);
  EXPECT_TRUE(pciHas(socket(), "hot_d_1"));
  EXPECT_EQ(holding(blockBackends(socket()), "blk_d_1").size(), 2u);

  ASSERT_TRUE(attachment::DetachDisk(root_, testsupport::DiskSpec("a1", "d-1")));
  ASSERT_TRUE(WaitFor([&] { return !pciHas(socket(), "hot_d_1"); }, kBound));

  // The same disk ID with another file plugs in that file.
  clearLogs();
  Result<> swapped =
      attachment::AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "d-1", other)});
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(logs(), firstAttach);
  EXPECT_TRUE(pciHas(socket(), "hot_d_1"));
  EXPECT_EQ(holding(blockBackends(socket()), "blk_d_1"),
            (std::vector<Backend>{{.device = "none0", .node = "blk_d_1", .file = other},
                                  {.node = "blk_d_1",
                                   .file = other,
                                   .qdev = "/machine/peripheral/hot_d_1/virtio-backend"}}));
  const pid_t qemu = sim_.Pid("vm-a1.service");
  ASSERT_GT(qemu, 0);
  EXPECT_FALSE(testsupport::HasOpen(qemu, hot));
}

TEST_F(AttachQemuTest, LeftoverDriveWithAnotherFileIsNotPluggedIn) {
  startVM();
  const std::string hot = disks_ + "/hot.raw";
  const std::string other = disks_ + "/other.raw";
  makeRaw(hot);
  makeRaw(other);
  // A drive that an attach whose device step failed, or an agent before
  // drive_del, left behind with the disk's node name.
  json added = QmpReturn(
      socket(),
      R"({"execute": "human-monitor-command", "arguments": {"command-line": "drive_add 0 file=)" +
          hot + R"(,if=none,format=raw,node-name=blk_d_1"}})");
  ASSERT_EQ(added, "OK\r\n");

  // Plugging it in under the disk's name would give the guest the old file.
  clearLogs();
  Result<> swapped =
      attachment::AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "d-1", other)});
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "qmp sequence returned error response for attach d-1: drive_add: Duplicate nodes with "
            "node-name='blk_d_1'");
  EXPECT_EQ(logs(),
            (std::vector<std::string>{
                "level=INFO msg=\"attach disk\" vm=a1 disk=d-1\n",
                "level=INFO msg=\"qmp connect\" path=" + socket() + "\n",
                "level=WARN msg=\"leftover drive holds another file\" vm=a1 node=blk_d_1 file=" +
                    hot + "\n",
                "level=ERROR msg=\"qmp seq step returned error\" i=1 resp=" +
                    base::Quote(R"({"return": "Duplicate nodes with node-name='blk_d_1'\r\n"})") +
                    "\n"}));
  EXPECT_FALSE(pciHas(socket(), "hot_d_1"));
  std::vector<Backend> backends = blockBackends(socket());
  EXPECT_EQ(holding(backends, "blk_d_1"),
            (std::vector<Backend>{{.device = "none0", .node = "blk_d_1", .file = hot}}));
  EXPECT_TRUE(std::none_of(backends.begin(), backends.end(),
                           [&](const Backend& b) { return b.file == other; }));

  // With its own file it is the drive wanted.
  clearLogs();
  Result<> reused =
      attachment::AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "d-1", hot)});
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(logs().at(2), "level=INFO msg=\"leftover drive reused\" vm=a1 node=blk_d_1\n");
  EXPECT_TRUE(pciHas(socket(), "hot_d_1"));
}

TEST_F(AttachQemuTest, RefusedDrivesAreNotReportedAsAttached) {
  startVM();
  const std::string other = disks_ + "/other.raw";
  makeRaw(other);
  struct Case {
    std::string path = {};
    std::string printed = {};  // the start of what the monitor answered
  };
  const Case cases[] = {
      {disks_ + "/missing.raw", "Could not open '" + disks_ + "/missing.raw'"},
      {"", "A block device must be specified for "},
      // Inline block options naming another file stay a (missing) file name.
      {R"(json:{"driver":"raw","file":{"driver":"file","filename":")" + other + R"("}})",
       "Could not open './json:"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string disk = "r" + std::to_string(++n);
    clearLogs();
    Result<> r = attachment::AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", disk, c.path)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("qmp sequence returned error response for attach " +
                                                disk + ": drive_add: " + c.printed))
        << r.error().message();
    std::vector<std::string> lines = logs();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(Has(lines[2], "level=ERROR msg=\"qmp seq step returned error\" i=1 resp="))
        << lines[2];
    EXPECT_TRUE(Has(lines[2], c.printed)) << lines[2];
    EXPECT_TRUE(holding(blockBackends(socket()), "blk_" + disk).empty());
    EXPECT_FALSE(pciHas(socket(), "hot_" + disk));
  }
  std::vector<Backend> backends = blockBackends(socket());
  EXPECT_TRUE(std::none_of(backends.begin(), backends.end(),
                           [&](const Backend& b) { return b.file == other; }));
}

// QEMU opens a drive of the VM's own disk, then refuses the device that
// would write to it (its own disk holds that right): the drive goes again.
TEST_F(AttachQemuTest, ADeviceQemuRefusesLeavesNoDriveBehind) {
  startVM();
  clearLogs();
  Result<> r = attachment::AttachDisk(
      root_, {.Disk = testsupport::DiskSpec("a1", "own", root_ + "/a1/disk.qcow2")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "qmp sequence returned error response for attach own: device_add: "))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with("; its drive was removed")) << r.error().message();
  EXPECT_TRUE(holding(blockBackends(socket()), "blk_own").empty());
  EXPECT_FALSE(pciHas(socket(), "hot_own"));
}

// The fd sets QEMU holds (query-fdsets).
json fdSets(const std::string& socket) {
  return QmpReturn(socket, R"({"execute": "query-fdsets"})");
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// A confined QEMU cannot open the device paths: it gets the disks as
// descriptors, plugs them in, and lets each go with its fd set, over and over,
// with no descriptor left behind on either side.
TEST_F(AttachQemuTest, ConfinedQemuTakesDisksAsDescriptorsAndLetsThemGo) {
  startVM(/*confined=*/true);
  const pid_t qemu = sim_.Pid("vm-a1.service");
  ASSERT_GT(qemu, 0);
  // QEMU's own sandbox is on.
  Result<std::string> status = base::ReadFile(fmt::format("/proc/{}/status", qemu));
  ASSERT_TRUE(status);
  EXPECT_TRUE(Has(*status, "Seccomp:\t2\n")) << *status;

  const std::string hot = disks_ + "/hot.raw";
  makeRaw(hot);
  const attachment::PathRules rules = {.WorkDirRoot = root_, .BaseImagePath = tmp_ / "base.qcow2"};
  const size_t before = openDescriptors();
  // Each detach waits out this QEMU's node retries (3 s).
  for (int cycle = 0; cycle < 6; ++cycle) {
    SCOPED_TRACE(cycle);
    {
      Result<base::UniqueFd> fd = attachment::OpenDevice(root_ + "/a1", hot, rules);
      ASSERT_TRUE(fd) << fd.error().message();
      Result<> attached = attachment::AttachDisk(
          root_, {.Disk = testsupport::DiskSpec("a1", "d-1", hot), .Fd = fd->get()});
      ASSERT_TRUE(attached) << attached.error().message();
    }
    std::vector<Backend> held = holding(blockBackends(socket()), "blk_d_1");
    ASSERT_EQ(held.size(), 2u);
    EXPECT_TRUE(held[0].file.starts_with("/dev/fdset/")) << held[0].file;
    EXPECT_EQ(held[1].qdev, "/machine/peripheral/hot_d_1/virtio-backend");
    EXPECT_TRUE(testsupport::HasOpen(qemu, hot));
    EXPECT_EQ(fdSets(socket()).size(), 1u) << fdSets(socket());

    Result<> detached = attachment::DetachDisk(root_, testsupport::DiskSpec("a1", "d-1"),
                                               base::RealClock(), /*fdSets=*/true);
    ASSERT_TRUE(detached) << detached.error().message();
    EXPECT_FALSE(pciHas(socket(), "hot_d_1"));
    EXPECT_TRUE(holding(blockBackends(socket()), "blk_d_1").empty());
    EXPECT_EQ(fdSets(socket()), json::array());
    EXPECT_FALSE(testsupport::HasOpen(qemu, hot));
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(testsupport::WriteAsAnotherProcess(hot), "");
}

// A disk handed over that QEMU then refuses (the VM's own, which it holds
// for writing) leaves neither a drive nor an fd set behind.
TEST_F(AttachQemuTest, ARefusedDescriptorLeavesNoFdSetBehind) {
  startVM(/*confined=*/true);
  base::UniqueFd own(::open((root_ + "/a1/disk.qcow2").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(own);
  Result<> r = attachment::AttachDisk(
      root_, {.Disk = testsupport::DiskSpec("a1", "own", "disk.qcow2"), .Fd = own.get()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "qmp sequence returned error response for attach own: device_add: "))
      << r.error().message();
  EXPECT_TRUE(holding(blockBackends(socket()), "blk_own").empty());
  EXPECT_EQ(fdSets(socket()), json::array());
}

TEST_F(AttachQemuTest, OddPathsReachQemuAsOneFileName) {
  startVM();
  const std::string names[] = {"a,b.raw",           "a,,if=ide.raw", R"(q"uote.raw)",
                               R"(back\slash.raw)", "sp ace.raw",    R"(all, "of\ it,.raw)"};
  int n = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = disks_ + "/" + name;
    makeRaw(path);
    const std::string disk = "o" + std::to_string(++n);
    Result<> r = attachment::AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", disk, path)});
    ASSERT_TRUE(r) << r.error().message();
    std::vector<Backend> held = holding(blockBackends(socket()), "blk_" + disk);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].file, path);
    EXPECT_EQ(held[1].file, path);
    EXPECT_EQ(held[1].qdev, "/machine/peripheral/hot_" + disk + "/virtio-backend");
  }
  // A relative name with a colon is a file in QEMU's directory, not a protocol.
  makeRaw(root_ + "/a1/nbd:x.raw");
  Result<> r =
      attachment::AttachDisk(root_, {.Disk = testsupport::DiskSpec("a1", "rel", "nbd:x.raw")});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<Backend> held = holding(blockBackends(socket()), "blk_rel");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].file, "./nbd:x.raw");
}

TEST_F(AttachQemuTest, DetachOfADiskQemuNeverHadSucceeds) {
  startVM();
  Result<> r = attachment::DetachDisk(root_, testsupport::DiskSpec("a1", "d-9"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"detach disk\" vm=a1 disk=d-9\n",
                        "level=INFO msg=\"qmp connect\" path=" + socket() + "\n",
                        "level=WARN msg=\"device already absent\" vm=a1 device=hot_d_9\n",
                        "level=WARN msg=\"blockdev already absent\" vm=a1 node=blk_d_9\n"}));
}

// The agent binary with the development control plane and the stand-ins.
class AttachAgentTest : public ::testing::Test {
 public:
  AttachAgentTest() : sim_(dir_ / "units") {}

  void SetUp() override {
    fs::create_directories(dir_ / "work");
    makeEjectorBase(dir_.path(), dir_ / "base.qcow2");
  }

  void TearDown() override {
    if (h_.AgentStarted()) stopAgent();
    EXPECT_TRUE(sim_.StopAll()) << "a QEMU did not end";
  }

  std::string out() const { return h_.Out(); }
  std::string socket() const { return dir_ / "work/a1/qmp.sock"; }

  void setDesired(const std::string& attachments) {
    const std::string vms =
        R"([{"spec": {"name": "web", "memoryMb": 128, "cpuCores": 1, "login": "alice", "password": "pw"},)"
        R"( "status": {"id": "vm-1"}, "ownerId": "a1"}])";
    h_.SetDesired(R"({"vms": )" + vms + R"(, "attachments": )" + attachments + "}");
  }

  // confined: vm.confinement strict (the stand-in leaves out the unit's
  // sandbox; QEMU's own and the hand-over of disks are real).
  void start(bool confined = false) {
    const std::string url = h_.StartCpl();
    ASSERT_FALSE(url.empty());
    h_.StartAgent(h_.WriteConfig(
        {.BaseImagePath = dir_ / "base.qcow2",
         .WorkDirRoot = dir_ / "work",
         .ServiceURL = url,
         .SyncIntervalMs = 500,
         .Confinement = confined ? std::optional<std::string>("strict") : std::nullopt}));
  }

  void stopAgent() { EXPECT_EQ(h_.StopAgent(), std::optional<int>(0)) << out(); }

  bool waitOut(std::string_view part, int count = 1) { return h_.WaitOut(part, count, kBound); }

  TempDir dir_;
  hostsim::Sim sim_;
  testsupport::AgentHarness h_{dir_.path()};
};

TEST_F(AttachAgentTest, AttachesDetachesAndAttachesAgainThroughThePasses) {
  const std::string hot = dir_ / "hot.raw";
  makeRaw(hot);
  const std::string att1 = R"({"spec": {"vmId": "a1", "diskId": "d-1", "devicePath": ")" + hot +
                           R"("}, "status": {"id": "att-1"}, "ownerId": "t"})";
  setDesired("[]");
  start();
  ASSERT_TRUE(waitOut("msg=\"vm created\" ownerId=a1")) << out();
  ASSERT_TRUE(WaitFor([&] { return guestBooted(socket()); }, kBound));

  setDesired("[" + att1 + "]");
  ASSERT_TRUE(waitOut("msg=\"attachment created\" id=att-1")) << out();
  EXPECT_TRUE(Has(out(), "level=INFO msg=\"attach disk ok\" vm=a1 disk=d-1\n")) << out();
  // Stored and reported with phase DONE and the time of the attach.
  const std::regex reported(
      R"("status":\{"id":"att-1","updatedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}","phase":"DONE"\})");
  ASSERT_TRUE(
      WaitFor([&] { return std::regex_search(h_.Received("attachments.json"), reported); }, kBound))
      << h_.Received("attachments.json");
  EXPECT_TRUE(Has(ReadAll(dir_ / "work/attachments.yml"), "    id: att-1\n"));
  EXPECT_EQ(holding(blockBackends(socket()), "blk_d_1").size(), 2u);
  EXPECT_TRUE(pciHas(socket(), "hot_d_1"));

  setDesired("[]");
  ASSERT_TRUE(waitOut("msg=\"attachment deleted\" id=att-1")) << out();
  EXPECT_TRUE(Has(out(), "level=INFO msg=\"detach disk\" vm=a1 disk=d-1\n")) << out();
  ASSERT_TRUE(WaitFor([&] { return h_.Received("attachments.json") == "[]"; }, kBound));
  EXPECT_FALSE(Has(ReadAll(dir_ / "work/attachments.yml"), "att-1"));
  EXPECT_TRUE(WaitFor([&] { return !pciHas(socket(), "hot_d_1"); }, kBound));

  EXPECT_TRUE(Has(out(), "level=WARN msg=\"leftover drive deleted\" vm=a1 drive=none0\n")) << out();
  EXPECT_TRUE(holding(blockBackends(socket()), "blk_d_1").empty());

  setDesired("[" + att1 + "]");
  ASSERT_TRUE(waitOut("msg=\"attachment created\" id=att-1", 2)) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"attach disk ok\" vm=a1 disk=d-1"), 2);
  EXPECT_FALSE(Has(out(), "msg=\"leftover drive reused\"")) << out();
  EXPECT_TRUE(pciHas(socket(), "hot_d_1"));

  // A missing file: the attach fails on every pass and is never recorded.
  const std::string att2 = R"({"spec": {"vmId": "a1", "diskId": "d-2", "devicePath": ")" +
                           dir_ / "missing.raw" +
                           R"("}, "status": {"id": "att-2"}, "ownerId": "t"})";
  setDesired("[" + att1 + ", " + att2 + "]");
  ASSERT_TRUE(waitOut("msg=\"attach failed\" id=att-2", 2)) << out();
  EXPECT_TRUE(Has(out(),
                  "msg=\"attach failed\" id=att-2 err=\"qmp sequence returned error "
                  "response for attach d-2: drive_add: Could not open '" +
                      dir_ / "missing.raw" + "': No such file or directory\"\n"))
      << out();
  stopAgent();
  EXPECT_FALSE(Has(out(), "msg=\"attachment created\" id=att-2"));
  EXPECT_FALSE(Has(h_.Received("attachments.json"), "att-2"));
  EXPECT_FALSE(Has(ReadAll(dir_ / "work/attachments.yml"), "att-2"));
  EXPECT_TRUE(holding(blockBackends(socket()), "blk_d_2").empty());
  EXPECT_FALSE(pciHas(socket(), "hot_d_2"));
}

// Device paths that reach the agent's own files, under any name, are refused
// before QEMU is asked: no drive is added, nothing is reported, the VM runs on.
// Confined, the agent opens each disk itself, so a file that is no disk (a
// FIFO, a directory) or is not there fails with its reason too.
void ownFilesAreNeverPluggedIn(AttachAgentTest& t, bool confined) {
  const TempDir& dir = t.dir_;
  const std::string link = dir / "innocent.raw";
  fs::create_symlink(dir / "work/a1/disk.qcow2", link);
  struct Case {
    std::string disk;
    std::string path;
    std::string why = "is refused: ";  // what follows the quoted path in the error
  };
  std::vector<Case> cases = {
      {"d-1", dir / "work/vms.yml"},     {"d-2", dir / "base.qcow2"},
      {"d-3", t.h_.Path("config.yaml")}, {"d-4", link},
      {"d-5", "cloudinit/user-data"},  // QEMU's working directory is the VM's own
  };
  if (confined) {
    ASSERT_EQ(::mkfifo((dir / "fifo.raw").c_str(), 0600), 0);
    fs::create_directories(dir / "dir.raw");
    cases.push_back({"d-6", dir / "fifo.raw", "is refused: it is a FIFO"});
    cases.push_back({"d-7", dir / "dir.raw", "cannot be opened: Is a directory"});
    cases.push_back({"d-8", dir / "missing.raw", "cannot be opened: No such file or directory"});
  }
  std::string attachments;
  for (const Case& c : cases) {
    attachments += std::string(attachments.empty() ? "" : ", ") +
                   R"({"spec": {"vmId": "a1", "diskId": ")" + c.disk + R"(", "devicePath": ")" +
                   c.path + R"("}, "status": {"id": "att-)" + c.disk + R"("}, "ownerId": "t"})";
  }
  t.setDesired("[]");
  t.start(confined);
  ASSERT_TRUE(t.waitOut("msg=\"vm created\" ownerId=a1")) << t.out();
  const std::string vmsBefore = ReadAll(dir / "work/vms.yml");
  t.setDesired("[" + attachments + "]");
  for (const Case& c : cases) {
    ASSERT_TRUE(t.waitOut("msg=\"attach failed\" id=att-" + c.disk + " err=\"device path \\\"" +
                          c.path + "\\\" " + c.why))
        << t.out();
  }
  EXPECT_TRUE(Has(t.out(), "is inside the agent's work directory")) << t.out();
  EXPECT_TRUE(Has(t.out(), "is the base image\"")) << t.out();
  EXPECT_TRUE(Has(t.out(), "is the agent's configuration file\"")) << t.out();
  t.stopAgent();
  EXPECT_FALSE(Has(t.out(), "msg=\"attach disk\"")) << t.out();
  EXPECT_FALSE(Has(t.out(), "msg=\"attachment created\"")) << t.out();
  EXPECT_FALSE(Has(t.h_.Received("attachments.json"), "att-"));
  EXPECT_EQ(ReadAll(dir / "work/vms.yml"), vmsBefore);
  // QEMU still answers, holding its own disks and none of those.
  const std::vector<Backend> backends = blockBackends(t.socket());
  EXPECT_FALSE(backends.empty());
  for (const Backend& b : backends) {
    EXPECT_FALSE(b.node.starts_with("blk_")) << b.node;
  }
  if (confined) {
    EXPECT_EQ(fdSets(t.socket()), json::array());
  }
}

TEST_F(AttachAgentTest, TheAgentsOwnFilesAreNeverPluggedIn) {
  ownFilesAreNeverPluggedIn(*this, /*confined=*/false);
}

TEST_F(AttachAgentTest, TheAgentsOwnFilesAreNeverHandedToAConfinedVM) {
  ownFilesAreNeverPluggedIn(*this, /*confined=*/true);
}

// A confined VM runs in QEMU's sandbox and gets its disk as a descriptor
// through the passes: plugged, unplugged with its fd set, plugged again.
TEST_F(AttachAgentTest, AConfinedVMGetsItsDiskAsADescriptorThroughThePasses) {
  const std::string hot = dir_ / "hot.raw";
  makeRaw(hot);
  const std::string att1 = R"({"spec": {"vmId": "a1", "diskId": "d-1", "devicePath": ")" + hot +
                           R"("}, "status": {"id": "att-1"}, "ownerId": "t"})";
  setDesired("[]");
  start(/*confined=*/true);
  ASSERT_TRUE(waitOut("msg=\"vm created\" ownerId=a1")) << out();
  const pid_t qemu = sim_.Pid("vm-a1.service");
  ASSERT_GT(qemu, 0);
  EXPECT_TRUE(Has(ReadAll(fmt::format("/proc/{}/status", qemu)), "Seccomp:\t2\n"));
  ASSERT_TRUE(WaitFor([&] { return guestBooted(socket()); }, kBound));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    setDesired("[" + att1 + "]");
    ASSERT_TRUE(waitOut("msg=\"attachment created\" id=att-1", round)) << out();
    std::vector<Backend> held = holding(blockBackends(socket()), "blk_d_1");
    ASSERT_EQ(held.size(), 2u);
    EXPECT_TRUE(held[0].file.starts_with("/dev/fdset/")) << held[0].file;
    EXPECT_TRUE(testsupport::HasOpen(qemu, hot));
    setDesired("[]");
    ASSERT_TRUE(waitOut("msg=\"attachment deleted\" id=att-1", round)) << out();
    EXPECT_TRUE(WaitFor([&] { return !pciHas(socket(), "hot_d_1"); }, kBound));
    EXPECT_EQ(fdSets(socket()), json::array());
    EXPECT_FALSE(testsupport::HasOpen(qemu, hot));
  }
  stopAgent();
  EXPECT_FALSE(Has(out(), "level=ERROR")) << out();
}

// The descriptors handed over by one agent are found and let go by the next:
// the disk stays plugged across the agent's restart, and its detach then
// removes the fd set the first agent made.
TEST_F(AttachAgentTest, AConfinedVMsDiskIsLetGoByTheNextAgent) {
  const std::string hot = dir_ / "hot.raw";
  makeRaw(hot);
  const std::string att1 = R"({"spec": {"vmId": "a1", "diskId": "d-1", "devicePath": ")" + hot +
                           R"("}, "status": {"id": "att-1"}, "ownerId": "t"})";
  setDesired("[" + att1 + "]");
  start(/*confined=*/true);
  ASSERT_TRUE(waitOut("msg=\"attachment created\" id=att-1")) << out();
  ASSERT_TRUE(WaitFor([&] { return guestBooted(socket()); }, kBound));
  stopAgent();
  ASSERT_EQ(fdSets(socket()).size(), 1u) << fdSets(socket());

  h_.StartAgent(h_.Path("config.yaml"), "out2");
  // Two passes of the attachment loop with the disk left as it is.
  ASSERT_TRUE(waitOut("msg=\"compute ready\"")) << out();
  setDesired("[]");
  ASSERT_TRUE(waitOut("msg=\"attachment deleted\" id=att-1")) << out();
  EXPECT_FALSE(Has(out(), "msg=\"attach disk\"")) << out();
  EXPECT_TRUE(WaitFor([&] { return !pciHas(socket(), "hot_d_1"); }, kBound));
  EXPECT_EQ(fdSets(socket()), json::array());
  const pid_t qemu = sim_.Pid("vm-a1.service");
  ASSERT_GT(qemu, 0);
  EXPECT_FALSE(testsupport::HasOpen(qemu, hot));
  stopAgent();
  EXPECT_FALSE(Has(out(), "level=ERROR")) << out();
}

}  // namespace
}  // namespace compute
