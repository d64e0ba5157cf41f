// The Linux guest of the end-to-end tests under real QEMU, started directly
// (no service manager, no agent): what it reports on its serial console, its
// forwarded port, its disk across a killed QEMU, hot-plug over QMP, the
// attachment module's attach, detach and attach again, and the power button.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "attachment/attachment.h"
#include "base/subprocess.h"
#include "host/observer.h"
#include "qmp/client.h"
#include "support/child.h"
#include "support/files.h"
#include "support/guest.h"
#include "support/held_files.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/sample_vm.h"

namespace compute {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReadAll;
using testsupport::WaitFor;

// A Linux boot under TCG takes 5-12 s, far more on a busy machine.
constexpr auto kBoot = 120s;

constexpr std::string_view kUserData =
    "#cloud-config\n"
    "hostname: guest-a1\n"
    "\n"
    "users:\n"
    "  - name: alice\n"
    "    lock_passwd: false\n";
constexpr std::string_view kMetaData = "instance-id: a1\nlocal-hostname: guest-a1\n";

// The lines of text, each with prefix in front.
std::vector<std::string> prefixed(std::string_view prefix, std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string& line : testsupport::Lines(std::string(text))) {
    lines.push_back(std::string(prefix) + line);
  }
  return lines;
}

class LinuxGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string image = testsupport::LinuxGuestImage();
    ASSERT_TRUE(fs::exists(image)) << image << " is missing: the target linux_guest builds it";
    mustRun({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", image, disk(), "5G"});
    testsupport::WriteFile(dir_ / "user-data", std::string(kUserData));
    testsupport::WriteFile(dir_ / "meta-data", std::string(kMetaData));
    mustRun({"genisoimage", "-quiet", "-output", seed(), "-volid", "cidata", "-joliet", "-rock",
             dir_ / "user-data", dir_ / "meta-data"});
  }

  void TearDown() override {
    qemu_.reset();
    // Whatever a test looks at, no step of the last boot may have failed.
    if (boot_.empty()) return;
    for (const std::string& r : reports()) EXPECT_EQ(r.find("failed"), std::string::npos) << r;
  }

  void mustRun(const std::vector<std::string>& argv) {
    base::RunResult r = base::RunProgram(argv);
    ASSERT_FALSE(r.error) << argv[0] << ": " << r.error->message() << "\n" << r.output;
  }

  std::string disk() const { return dir_ / "disk.qcow2"; }
  std::string seed() const { return dir_ / "seed.iso"; }
  std::string console() const { return dir_ / (boot_ + ".console.log"); }
  // In a directory named after the boot, as a VM's socket is in its directory.
  std::string qmpSocket() const { return dir_ / (boot_ + "/qmp.sock"); }

  // Starts QEMU on the overlay and the seed, the way the agent attaches them.
  // Each boot gets its own console log, QMP socket and forwarded port.
  void start(const std::string& boot) {
    boot_ = boot;
    fs::create_directories(dir_ / boot);
    port_ = testsupport::LoopbackListener().port();
    qemu_.emplace(
        std::vector<std::string>{
            "qemu-system-x86_64",
            "-m",
            "512",
            "-smp",
            "1",
            "-drive",
            "if=virtio,file=" + disk() + ",format=qcow2",
            "-drive",
            "if=virtio,media=cdrom,readonly=on,file=" + seed(),
            "-netdev",
            "user,id=net0,hostfwd=tcp::" + std::to_string(port_) + "-:22",
            "-device",
            "virtio-net-pci,netdev=net0",
            "-qmp",
            "unix:" + qmpSocket() + ",server,nowait",
            "-serial",
            "file:" + console(),
            "-display",
            "none",
        },
        dir_ / (boot + ".out"), dir_ / (boot + ".err"));
  }

  std::vector<std::string> reports() const { return testsupport::GuestReports(ReadAll(console())); }

  bool waitReport(std::string_view report) const {
    return WaitFor([&] { return testsupport::HasReport(reports(), report); }, kBoot);
  }

  // What to show when a wait fails: the console and QEMU's own complaints.
  std::string trace() const {
    return "console:\n" + ReadAll(console()) + "qemu stderr:\n" + ReadAll(dir_ / (boot_ + ".err"));
  }

  // The guest's last report of its block devices ("" before the first).
  std::string lastBlockDevices() const {
    std::vector<std::string> seen = testsupport::ReportsStartingWith(reports(), "block devices: ");
    return seen.empty() ? "" : seen.back();
  }

  bool waitBlockDevices(std::string_view report) const {
    return WaitFor([&] { return lastBlockDevices() == report; }, kBoot);
  }

  // A QMP connection to the running QEMU, retried until its socket is up.
  qmp::Client connectQMP() const {
    qmp::Client client = qmp::NewClient(qmpSocket(), 10s);
    EXPECT_TRUE(WaitFor([&] { return client.Connect().has_value(); }, kBoot)) << trace();
    return client;
  }

  // Whether QEMU has a PCI device with this id (query-pci).
  bool hasDevice(const std::string& id) const {
    qmp::Client client = connectQMP();
    Result<std::string> reply = client.ExecuteCommand(R"({"execute": "query-pci"})");
    if (!reply) {
      ADD_FAILURE() << reply.error().message();
      return false;
    }
    return reply->find("\"qdev_id\": \"" + id + "\"") != std::string::npos;
  }

  testsupport::TempDir dir_;
  std::string boot_;
  int port_ = 0;
  std::optional<Child> qemu_;
};

TEST_F(LinuxGuest, ReportsTheSeedsFilesLineByLine) {
  start("boot");
  ASSERT_TRUE(waitReport("boot finished")) << trace();

  const std::vector<std::string> got = reports();
  EXPECT_EQ(testsupport::ReportsStartingWith(got, "seed: "),
            std::vector<std::string>{"seed: /dev/vdb"});
  EXPECT_EQ(testsupport::ReportsStartingWith(got, "user-data: "),
            prefixed("user-data: ", kUserData))
      << trace();
  EXPECT_EQ(testsupport::ReportsStartingWith(got, "meta-data: "),
            prefixed("meta-data: ", kMetaData))
      << trace();
}

TEST_F(LinuxGuest, ForwardedPortAnswersWithTheBanner) {
  start("boot");
  ASSERT_TRUE(waitReport("boot finished")) << trace();
  EXPECT_TRUE(testsupport::HasReport(reports(), "network: eth0 10.0.2.15/24")) << trace();

  // "boot finished" comes after the listener is up, so the first try counts.
  EXPECT_EQ(testsupport::FirstLine(port_), testsupport::kGuestBanner);
  // Every connection gets its own banner.
  EXPECT_EQ(testsupport::FirstLine(port_), testsupport::kGuestBanner);
}

TEST_F(LinuxGuest, DiskMarkerWrittenBeforeAKillIsFoundByTheNextBoot) {
  start("first");
  ASSERT_TRUE(waitReport("disk marker written: boot-1")) << trace();
  EXPECT_EQ(testsupport::ReportsStartingWith(reports(), "disk marker"),
            (std::vector<std::string>{"disk marker: none", "disk marker written: boot-1"}));

  // SIGKILL leaves QEMU no chance to flush: what the guest synced must
  // already be in the overlay.
  const pid_t first = qemu_->pid();
  qemu_->Signal(SIGKILL);
  qemu_->Wait(kBoot);
  ASSERT_NE(::kill(first, 0), 0) << "the first QEMU still runs";
  qemu_.reset();

  start("second");
  ASSERT_TRUE(waitReport("boot finished")) << trace();
  EXPECT_EQ(testsupport::ReportsStartingWith(reports(), "disk marker"),
            (std::vector<std::string>{"disk marker: boot-1", "disk marker written: boot-2"}))
      << trace();
}

TEST_F(LinuxGuest, HotPluggedDiskAppearsInTheBlockDevices) {
  const std::string hot = dir_ / "hot.raw";
  mustRun({"qemu-img", "create", "-q", "-f", "raw", hot, "16M"});
  start("boot");
  ASSERT_TRUE(waitReport("boot finished")) << trace();
  EXPECT_EQ(testsupport::ReportsStartingWith(reports(), "block devices: "),
            std::vector<std::string>{"block devices: vda vdb"});

  qmp::Client client = connectQMP();
  ASSERT_TRUE(client.Connected());
  const nlohmann::json driveAdd = {
      {"execute", "human-monitor-command"},
      {"arguments",
       {{"command-line", "drive_add 0 file=" + hot + ",if=none,format=raw,node-name=blk_x"}}}};
  Result<std::string> added = client.ExecuteCommand(driveAdd.dump());
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, R"({"return": "OK\r\n"})");
  Result<std::string> plugged =
      client.ExecuteCommand(R"({"execute": "device_add", "arguments": )"
                            R"({"driver": "virtio-blk-pci", "drive": "blk_x", "id": "hot_x"}})");
  ASSERT_TRUE(plugged) << plugged.error().message();
  EXPECT_FALSE(qmp::HasErrorMarker(*plugged)) << *plugged;

  EXPECT_TRUE(waitReport("block devices: vda vdb vdc")) << trace();
}

TEST_F(LinuxGuest, DetachedDiskIsLetGoAndItsIDTakesAnotherFile) {
  const std::string hot = dir_ / "hot.raw";
  const std::string other = dir_ / "other.raw";
  mustRun({"qemu-img", "create", "-q", "-f", "raw", hot, "16M"});
  mustRun({"qemu-img", "create", "-q", "-f", "raw", other, "16M"});
  testsupport::LogCapture logs;
  start("vm1");  // the VM's directory: dir_/vm1
  ASSERT_TRUE(waitReport("boot finished")) << trace();
  const pid_t qemu = qemu_->pid();

  Result<> attached =
      attachment::AttachDisk(dir_.path(), {.Disk = testsupport::DiskSpec("vm1", "d-1", hot)});
  ASSERT_TRUE(attached) << attached.error().message();
  ASSERT_TRUE(waitBlockDevices("block devices: vda vdb vdc")) << trace();
  EXPECT_TRUE(testsupport::HasOpen(qemu, hot));

  logs.Clear();
  Result<> detached = attachment::DetachDisk(dir_.path(), testsupport::DiskSpec("vm1", "d-1"));
  ASSERT_TRUE(detached) << detached.error().message();
  // The guest completes the unplug, yet the drive keeps the node until it is deleted.
  const std::string socketLine = "level=INFO msg=\"qmp connect\" path=" + qmpSocket() + "\n";
  std::vector<std::string> lines = logs.Untimed();
  const std::vector<std::string> want = {
      "level=INFO msg=\"detach disk\" vm=vm1 disk=d-1\n", socketLine,
      "level=WARN msg=\"blockdev still in use; treating as deferred cleanup (device_del queued, "
      "node will be freed on VM shutdown)\" vm=vm1 node=blk_d_1\n",
      "level=WARN msg=\"leftover drive deleted\" vm=vm1 drive=none0\n"};
  // The guest releases the device within 0.4 s on a quiet machine; one slower
  // than the 2.7 s of the node's tries finds its device emptied.
  if (lines.size() == want.size() + 1) {
    EXPECT_EQ(lines.back(), "level=WARN msg=\"unreleased device emptied\" vm=vm1 device=hot_d_1\n");
    lines.pop_back();
  }
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(testsupport::HasOpen(qemu, hot))
      << testing::PrintToString(testsupport::OpenFiles(qemu));
  EXPECT_EQ(testsupport::WriteAsAnotherProcess(hot), "");
  EXPECT_TRUE(waitBlockDevices("block devices: vda vdb")) << trace();
  ASSERT_TRUE(WaitFor([&] { return !hasDevice("hot_d_1"); }, kBoot)) << trace();

  // The same disk ID with another file: a first attach again.
  logs.Clear();
  Result<> again =
      attachment::AttachDisk(dir_.path(), {.Disk = testsupport::DiskSpec("vm1", "d-1", other)});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(logs.Untimed(), (std::vector<std::string>{
                                "level=INFO msg=\"attach disk\" vm=vm1 disk=d-1\n", socketLine,
                                "level=INFO msg=\"attach disk ok\" vm=vm1 disk=d-1\n"}));
  EXPECT_TRUE(waitBlockDevices("block devices: vda vdb vdc")) << trace();
  EXPECT_TRUE(testsupport::HasOpen(qemu, other));
  EXPECT_FALSE(testsupport::HasOpen(qemu, hot));
  Result<bool> plugged =
      host::IsPlugged(dir_.path(), testsupport::AttachmentRecord("t1", "vm1", "d-1"));
  ASSERT_TRUE(plugged) << plugged.error().message();
  EXPECT_TRUE(*plugged);
}

TEST_F(LinuxGuest, PowerButtonEndsQemu) {
  start("boot");
  ASSERT_TRUE(waitReport("boot finished")) << trace();

  qmp::Client client = connectQMP();
  ASSERT_TRUE(client.Connected());
  Result<std::string> pressed = client.ExecuteCommand(R"({"execute": "system_powerdown"})");
  ASSERT_TRUE(pressed) << pressed.error().message();
  EXPECT_FALSE(qmp::HasErrorMarker(*pressed)) << *pressed;
  client.Close();

  EXPECT_EQ(qemu_->Wait(kBoot), std::optional<int>(0)) << trace();
}

}  // namespace
}  // namespace compute
