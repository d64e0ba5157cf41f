// The agent binary running the small Linux guest through the service-manager
// stand-ins and the development control plane: what the guest sees of its
// seed and disks, and what becomes of it when its QEMU is killed, when the
// host reboots and when the state file is lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/subprocess.h"
#include "hostsim/sim_env.h"
#include "support/agent.h"
#include "support/child.h"
#include "support/files.h"
#include "support/guest.h"

namespace compute {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hostsim::ProcessGone;
using testsupport::CountOf;
using testsupport::Has;
using testsupport::MustRun;
using testsupport::ReadAll;
using testsupport::WaitFor;

// A Linux boot under TCG takes 5-12 s, far more on a busy machine.
constexpr auto kBound = 120s;
constexpr std::string_view kUnit = "vm-a1.service";

// Identity and last change of a file, to tell an untouched file.
struct FileID {
  ino_t inode = 0;
  timespec mtime = {};
};

std::optional<FileID> fileID(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{.inode = st.st_ino, .mtime = st.st_mtim};
}

class GuestLifecycleE2E : public ::testing::Test {
 protected:
  GuestLifecycleE2E() : sim_(dir_ / "systemd") {}

  void SetUp() override {
    const std::string image = testsupport::LinuxGuestImage();
    ASSERT_TRUE(fs::exists(image)) << image << " is missing: the target linux_guest builds it";
    fs::create_directories(work());
    MustRun({"qemu-img", "create", "-q", "-f", "raw", hotDisk(), "16M"});
  }

  void TearDown() override {
    if (h_.AgentStarted()) stopAgent();
    EXPECT_TRUE(sim_.StopAll()) << "a QEMU did not end";
  }

  std::string work() const { return dir_ / "work"; }
  std::string vmDir() const { return work() + "/a1"; }
  std::string overlay() const { return vmDir() + "/disk.qcow2"; }
  std::string console() const { return vmDir() + "/console.log"; }
  std::string hotDisk() const { return dir_ / "hot.raw"; }
  std::string out() const { return h_.Out(); }

  // What to show when a wait fails: the agent's log, the console, the unit's output.
  std::string trace() const {
    return "agent log:\n" + out() + "console:\n" + ReadAll(console()) + "unit output:\n" +
           sim_.Journal(std::string(kUnit));
  }

  // Desired state: VM a1 on the guest image, with the hot disk attached or not.
  void setDesired(bool withDisk) {
    const std::string vms =
        R"([{"spec": {"name": "web", "memoryMb": 256, "cpuCores": 1, "login": ")" + login_ +
        R"(", "password": "secret"}, "status": {"id": "vm-1"}, "ownerId": "a1"}])";
    const std::string atts = withDisk ? R"([{"spec": {"vmId": "a1", "diskId": "d1", )"
                                        R"("devicePath": ")" +
                                            hotDisk() +
                                            R"("}, "status": {"id": "att-1"}, "ownerId": "t"}])"
                                      : "[]";
    h_.SetDesired(R"({"vms": )" + vms + R"(, "attachments": )" + atts + "}");
  }

  void startCpl(std::optional<std::string> restartPolicy = std::nullopt) {
    const std::string url = h_.StartCpl();
    ASSERT_FALSE(url.empty());
    // Absolute: the overlay names its backing file as the agent is given it.
    h_.WriteConfig({.BaseImagePath = fs::absolute(testsupport::LinuxGuestImage()),
                    .WorkDirRoot = work(),
                    .ServiceURL = url,
                    .SyncIntervalMs = 1000,
                    .RestartPolicy = std::move(restartPolicy),
                    .ShutdownTimeoutMs = shutdownTimeoutMs_,
                    .ConsoleLogMaxBytes = consoleLogMaxBytes_});
  }

  void startAgent(const std::string& outName = "out") {
    h_.StartAgent(h_.Path("config.yaml"), outName);
  }

  void stopAgent() { EXPECT_EQ(h_.StopAgent(), std::optional<int>(0)) << out(); }

  bool waitOut(std::string_view part, int count = 1) { return h_.WaitOut(part, count, kBound); }

  std::vector<std::string> reports() const { return testsupport::GuestReports(ReadAll(console())); }

  bool waitReport(std::string_view report) const {
    return WaitFor([&] { return testsupport::HasReport(reports(), report); }, kBound);
  }

  // The VM list of the control plane's last PUT (null before the first).
  nlohmann::json lastReport() const {
    return nlohmann::json::parse(h_.Received("vms.json"), nullptr, false);
  }

  // Waits for a report of the one VM, phase DONE, with a port other than
  // notPort; returns that port (0 if none came).
  int waitReportedPort(int notPort = 0) {
    int port = 0;
    WaitFor(
        [&] {
          nlohmann::json r = lastReport();
          if (!r.is_array() || r.size() != 1 || !r[0]["status"].contains("port")) return false;
          if (r[0]["status"].value("phase", "") != "DONE") return false;
          const int p = r[0]["status"]["port"].get<int>();
          if (p == notPort) return false;
          port = p;
          return true;
        },
        kBound);
    return port;
  }

  // Starts the control plane and the agent, and waits until the guest wrote
  // its first disk marker and the VM is reported; returns the port, or 0
  // after a failure reported to the test.
  int bootFirst(bool withDisk = false, std::optional<std::string> restartPolicy = std::nullopt) {
    setDesired(withDisk);
    startCpl(std::move(restartPolicy));
    startAgent();
    const int port = waitReportedPort();
    if (port <= 0) {
      ADD_FAILURE() << "no port reported\n" << trace();
      return 0;
    }
    if (!waitReport("disk marker written: boot-1") || !waitReport("boot finished")) {
      ADD_FAILURE() << "the guest did not finish its boot\n" << trace();
      return 0;
    }
    return port;
  }

  // Plugs the hot disk in through the control plane and waits until the guest sees it.
  void plugHotDisk() {
    setDesired(true);
    ASSERT_TRUE(waitOut("msg=\"attachment created\" id=att-1")) << trace();
    ASSERT_TRUE(waitReport("block devices: vda vdb vdc")) << trace();
  }

  // How the agent said it would plug the disk into the VM's new QEMU: that
  // it waits for the VM when its look found the VM gone, or that the disk is
  // missing when it first looked at the new QEMU. One of them, once.
  int plugAgainLines() const {
    return CountOf(out(),
                   "level=INFO msg=\"attachment waits for its vm to run again\" "
                   "id=att-1 vm=a1 disk=d1\n") +
           CountOf(out(),
                   "level=WARN msg=\"attachment not plugged into its vm; plugging it "
                   "again\" id=att-1 vm=a1 disk=d1\n");
  }

  // Kills the VM's QEMU with its process group, as an out-of-memory kill
  // would; returns its pid.
  pid_t killQemu() {
    const pid_t pid = sim_.Pid(std::string(kUnit));
    EXPECT_GT(pid, 0);
    if (pid <= 0) return pid;
    EXPECT_EQ(::kill(-pid, SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }, kBound)) << "the QEMU still runs";
    return pid;
  }

  // Waits until the unit runs a QEMU other than old; returns its pid (0 if none came).
  pid_t waitNewQemu(pid_t old) {
    pid_t pid = 0;
    WaitFor(
        [&] {
          const pid_t p = sim_.Pid(std::string(kUnit));
          if (p <= 0 || p == old || ProcessGone(p)) return false;
          pid = p;
          return true;
        },
        kBound);
    return pid;
  }

  // Boots the VM with the hot disk plugged in and waits until the guest has
  // written to it, leaving the write in its page cache.
  void bootWithHotDiskWritten() {
    login_ = "writer";
    ASSERT_GT(bootFirst(), 0);
    plugHotDisk();
    ASSERT_TRUE(waitReport("disk written: vdc guest wrote: boot-1")) << trace();
  }

  // The control plane drops the VM and still wants its disk attached (so no
  // unplug makes the guest write it back); waits until the VM is gone.
  void dropVMKeepingItsDisk() {
    h_.SetDesired(R"({"vms": [], "attachments": [{"spec": {"vmId": "a1", "diskId": "d1", )"
                  R"("devicePath": ")" +
                  hotDisk() + R"("}, "status": {"id": "att-1"}, "ownerId": "t"}]})");
    ASSERT_TRUE(waitOut("msg=\"vm deleted\"")) << trace();
  }

  // What the guest wrote at the start of the hot disk, up to the padding.
  std::string hotDiskHead() const {
    std::string head = ReadAll(hotDisk()).substr(0, 512);
    return head.substr(0, head.find('\0'));
  }

  testsupport::TempDir dir_;
  hostsim::Sim sim_;
  testsupport::AgentHarness h_{dir_.path()};
  std::optional<int64_t> shutdownTimeoutMs_;
  std::optional<int64_t> consoleLogMaxBytes_;
  // "chatty": the guest writes its console without end; "writer": it writes
  // to each disk plugged in and leaves that in its page cache.
  std::string login_ = "alice";
};

// The numbers of the whole "guest: line N" lines of a console, in order; a
// line cut at either end (the kept part starts and ends anywhere) is left out.
std::vector<long> lineNumbers(const std::string& console) {
  std::vector<long> out;
  size_t at = console.find('\n');
  while (at != std::string::npos) {
    const size_t end = console.find('\n', at + 1);
    if (end == std::string::npos) break;
    std::string line = console.substr(at + 1, end - at - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    constexpr std::string_view kPrefix = "guest: line ";
    if (line.starts_with(kPrefix)) out.push_back(std::stol(line.substr(kPrefix.size())));
    at = end;
  }
  return out;
}

TEST_F(GuestLifecycleE2E, GuestReadsItsSeedAndItsPortAnswers) {
  const int port = bootFirst();
  ASSERT_GT(port, 0);

  const std::vector<std::string> got = reports();
  EXPECT_EQ(testsupport::ReportsStartingWith(got, "seed: "),
            std::vector<std::string>{"seed: /dev/vdb"})
      << trace();
  // The user-data the agent wrote for the VM, as the guest read it from the seed.
  const std::vector<std::string> userData = testsupport::ReportsStartingWith(got, "user-data: ");
  ASSERT_FALSE(userData.empty()) << trace();
  EXPECT_EQ(userData.front(), "user-data: #cloud-config");
  EXPECT_TRUE(testsupport::HasReport(userData, "user-data: hostname: vm-a1")) << trace();
  EXPECT_TRUE(testsupport::HasReport(userData, "user-data:   - name: alice")) << trace();
  EXPECT_TRUE(testsupport::HasReport(userData, "user-data:     gecos: alice")) << trace();
  EXPECT_TRUE(testsupport::HasReport(
      userData,
      "user-data: final_message: \"Cloud-init done. User alice is ready with "
      "password login.\""))
      << trace();
  // The password itself never reaches the seed, only its hash.
  for (const std::string& line : userData) EXPECT_FALSE(Has(line, "secret")) << line;
  EXPECT_EQ(
      testsupport::ReportsStartingWith(got, "meta-data: "),
      (std::vector<std::string>{"meta-data: instance-id: a1", "meta-data: local-hostname: vm-a1"}))
      << trace();
  EXPECT_EQ(testsupport::ReportsStartingWith(got, "block devices: "),
            std::vector<std::string>{"block devices: vda vdb"});
  EXPECT_TRUE(testsupport::HasReport(got, "network: eth0 10.0.2.15/24")) << trace();

  // "boot finished" comes after the guest's listener is up.
  EXPECT_EQ(testsupport::FirstLine(port), testsupport::kGuestBanner);
  EXPECT_EQ(testsupport::FirstLine(port), testsupport::kGuestBanner);
  for (const std::string& r : reports()) EXPECT_FALSE(Has(r, "failed")) << r;
}

TEST_F(GuestLifecycleE2E, KilledQemuStartsAgainOnTheSameDisk) {
  const int first = bootFirst();
  ASSERT_GT(first, 0);
  const std::optional<FileID> diskBefore = fileID(overlay());
  ASSERT_TRUE(diskBefore);

  const pid_t killed = killQemu();
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(waitOut("msg=\"vm not running; starting it again\" ownerId=a1")) << trace();
  EXPECT_TRUE(Has(out(),
                  "level=WARN msg=\"vm not running; starting it again\" ownerId=a1 seen=\"its "
                  "qmp socket has no listener\"\n"))
      << out();
  const pid_t second = waitNewQemu(killed);
  ASSERT_GT(second, 0) << trace();

  // The new boot reads what the first one wrote, and goes on counting.
  ASSERT_TRUE(waitReport("disk marker: boot-1")) << trace();
  ASSERT_TRUE(waitReport("boot finished")) << trace();
  EXPECT_EQ(testsupport::ReportsStartingWith(reports(), "disk marker"),
            (std::vector<std::string>{"disk marker: boot-1", "disk marker written: boot-2"}))
      << trace();
  EXPECT_TRUE(Has(out(), "level=INFO msg=\"overlay disk reused\" path=" + overlay() + "\n"))
      << out();
  EXPECT_EQ(CountOf(out(), "msg=\"overlay disk created\""), 1) << out();
  const std::optional<FileID> diskAfter = fileID(overlay());
  ASSERT_TRUE(diskAfter);
  EXPECT_EQ(diskAfter->inode, diskBefore->inode);

  const int secondPort = waitReportedPort(first);
  ASSERT_GT(secondPort, 0) << trace();
  EXPECT_NE(secondPort, first);
  EXPECT_TRUE(Has(ReadAll(work() + "/vms.yml"), "port: " + std::to_string(secondPort)));
  EXPECT_EQ(testsupport::FirstLine(secondPort), testsupport::kGuestBanner);
  EXPECT_EQ(sim_.UnitState(std::string(kUnit)), "active");
  EXPECT_EQ(CountOf(out(), "msg=\"vm start\" ownerId=a1"), 2) << out();
}

TEST_F(GuestLifecycleE2E, HotPluggedDiskIsPluggedIntoTheNewQemu) {
  ASSERT_GT(bootFirst(), 0);
  plugHotDisk();
  EXPECT_EQ(CountOf(out(), "msg=\"attach disk ok\" vm=a1 disk=d1"), 1) << out();

  const pid_t killed = killQemu();
  ASSERT_GT(killed, 0);
  ASSERT_GT(waitNewQemu(killed), 0) << trace();
  ASSERT_TRUE(waitReport("disk marker: boot-1")) << trace();
  // The new QEMU gets the disk again, and the new boot sees it.
  ASSERT_TRUE(waitReport("block devices: vda vdb vdc")) << trace();
  ASSERT_TRUE(waitOut("msg=\"attach disk ok\" vm=a1 disk=d1", 2)) << trace();
  EXPECT_EQ(plugAgainLines(), 1) << out();
  ASSERT_TRUE(waitOut("msg=\"attachment created\" id=att-1", 2)) << trace();
  EXPECT_TRUE(
      WaitFor([&] { return Has(h_.Received("attachments.json"), "\"id\":\"att-1\""); }, kBound))
      << h_.Received("attachments.json");
  EXPECT_TRUE(Has(ReadAll(work() + "/attachments.yml"), "    id: att-1\n"));
  // A restart is the normal path: nothing failed.
  EXPECT_EQ(CountOf(out(), "level=ERROR"), 0) << out();
}

TEST_F(GuestLifecycleE2E, VMReturnsWithItsDataAndDiskAfterAHostReboot) {
  const int first = bootFirst();
  ASSERT_GT(first, 0);
  plugHotDisk();
  const pid_t before = sim_.Pid(std::string(kUnit));
  const std::optional<FileID> diskBefore = fileID(overlay());
  ASSERT_TRUE(diskBefore);

  // The host goes down: the agent ends, and every unit with its QEMU.
  stopAgent();
  ASSERT_TRUE(sim_.StopAll()) << "a QEMU did not end";
  ASSERT_TRUE(ProcessGone(before));
  ASSERT_EQ(sim_.UnitState(std::string(kUnit)), "");

  startAgent("out2");
  ASSERT_TRUE(waitOut("msg=\"vm not running; starting it again\" ownerId=a1")) << trace();
  const pid_t after = waitNewQemu(before);
  ASSERT_GT(after, 0) << trace();
  ASSERT_TRUE(waitReport("disk marker: boot-1")) << trace();
  ASSERT_TRUE(waitReport("block devices: vda vdb vdc")) << trace();
  EXPECT_TRUE(Has(out(), "level=INFO msg=\"overlay disk reused\" path=" + overlay() + "\n"))
      << out();
  EXPECT_EQ(CountOf(out(), "msg=\"overlay disk created\""), 0) << out();
  EXPECT_EQ(fileID(overlay())->inode, diskBefore->inode);
  ASSERT_TRUE(waitOut("msg=\"attach disk ok\" vm=a1 disk=d1")) << trace();
  EXPECT_EQ(plugAgainLines(), 1) << out();
  EXPECT_EQ(CountOf(out(), "level=ERROR"), 0) << out();

  const int port = waitReportedPort(first);
  ASSERT_GT(port, 0) << trace();
  ASSERT_TRUE(waitReport("boot finished")) << trace();
  EXPECT_EQ(testsupport::FirstLine(port), testsupport::kGuestBanner);
}

// The VM is dropped while its disk stays attached: what the guest had only in
// its page cache reaches that disk if, and only if, it powered down.
TEST_F(GuestLifecycleE2E, DroppedVMPowersDownAndWhatItWroteIsOnItsDisk) {
  shutdownTimeoutMs_ = 120000;
  bootWithHotDiskWritten();
  dropVMKeepingItsDisk();
  EXPECT_TRUE(Has(out(), "level=INFO msg=\"vm powered down\" ownerId=a1\n")) << out();
  EXPECT_EQ(hotDiskHead(), "guest wrote: boot-1\n");
}

TEST_F(GuestLifecycleE2E, WithoutAPowerDownWhatTheGuestHadNotWrittenIsLost) {
  bootWithHotDiskWritten();
  dropVMKeepingItsDisk();
  EXPECT_FALSE(Has(out(), "vm powered down")) << out();
  EXPECT_EQ(hotDiskHead(), "");
}

// A stop of the unit by the service manager (an operator's, a host
// shutdown's), with the agent not running.
TEST_F(GuestLifecycleE2E, UnitStopPowersTheGuestDownFirst) {
  shutdownTimeoutMs_ = 120000;
  bootWithHotDiskWritten();
  stopAgent();
  const pid_t pid = sim_.Pid(std::string(kUnit));
  base::RunResult stopped =
      base::RunProgram(std::vector<std::string>{"systemctl", "--user", "stop", std::string(kUnit)});
  ASSERT_FALSE(stopped.error) << stopped.output;
  EXPECT_TRUE(ProcessGone(pid) || WaitFor([&] { return ProcessGone(pid); }, kBound));
  EXPECT_EQ(sim_.UnitState(std::string(kUnit)), "");
  const std::string journal = sim_.Journal(std::string(kUnit));
  // QEMU told the stop command that the guest shut itself down.
  EXPECT_TRUE(Has(journal,
                  "\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": "
                  "\"guest-shutdown\"}"))
      << journal;
  EXPECT_FALSE(Has(journal, "terminating on signal")) << journal;
  EXPECT_EQ(hotDiskHead(), "guest wrote: boot-1\n");
}

// A guest whose console never stops: the file keeps its latest part within
// the bound (give or take what the guest writes before the agent sees it),
// nothing is missing inside that part, and the guest is never held up.
TEST_F(GuestLifecycleE2E, ChattyConsoleStaysWithinItsBound) {
  constexpr uintmax_t kMax = 65536;
  consoleLogMaxBytes_ = kMax;
  login_ = "chatty";
  setDesired(false);
  startCpl();
  startAgent();
  uintmax_t largest = 0;
  std::vector<long> kept;
  const bool farPast = WaitFor(
      [&] {
        std::error_code ec;
        const uintmax_t size = fs::file_size(console(), ec);
        if (!ec) largest = std::max(largest, size);
        kept = lineNumbers(ReadAll(console()));
        // About 18 bytes a line: several times the bound written.
        return !kept.empty() && kept.back() >= 20000;
      },
      kBound);
  ASSERT_TRUE(farPast) << "agent log:\n" << out() << "largest console: " << largest;
  EXPECT_LE(largest, 2 * kMax);
  EXPECT_GT(largest, kMax / 2) << "the guest wrote too little to show the bound";
  ASSERT_GT(kept.size(), 100u);
  EXPECT_GT(kept.front(), 0) << "the earliest lines are gone";
  for (size_t i = 1; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i], kept[i - 1] + 1) << "a line missing inside the kept part";
  }
  // Each cut is said; nothing went wrong with any.
  EXPECT_TRUE(Has(out(), "level=INFO msg=\"vm console trimmed\" ownerId=a1 bytes=")) << out();
  EXPECT_FALSE(Has(out(), "level=WARN msg=\"vm console")) << out();
}

TEST_F(GuestLifecycleE2E, RunningVMIsAdoptedWhenTheStateFileIsLost) {
  const int port = bootFirst();
  ASSERT_GT(port, 0);
  const pid_t pid = sim_.Pid(std::string(kUnit));
  ASSERT_GT(pid, 0);
  stopAgent();  // the VM outlives the agent
  const std::optional<FileID> diskBefore = fileID(overlay());
  ASSERT_TRUE(diskBefore);
  const std::string consoleBefore = ReadAll(console());

  fs::remove(work() + "/vms.yml");
  startAgent("out2");
  ASSERT_TRUE(waitOut("msg=\"vm sync tick ok\" sent=1")) << trace();
  EXPECT_TRUE(Has(out(), "level=INFO msg=\"vm adopted\" ownerId=a1 port=" + std::to_string(port) +
                             " seen=\"unit vm-a1 is active\"\n"))
      << out();
  EXPECT_EQ(CountOf(out(), "msg=\"vm start\""), 0) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"vm not running; starting it again\""), 0) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"overlay disk"), 0) << out();

  nlohmann::json report = lastReport();
  ASSERT_TRUE(report.is_array() && report.size() == 1) << report;
  EXPECT_EQ(report[0]["status"]["port"], port);
  EXPECT_EQ(report[0]["status"]["phase"], "DONE");
  EXPECT_TRUE(Has(ReadAll(work() + "/vms.yml"), "port: " + std::to_string(port)));

  // Nothing restarted: the same QEMU, the same boot, the disk untouched.
  EXPECT_EQ(sim_.Pid(std::string(kUnit)), pid);
  EXPECT_FALSE(ProcessGone(pid));
  EXPECT_TRUE(ReadAll(console()).starts_with(consoleBefore));
  EXPECT_EQ(CountOf(ReadAll(console()), "guest: boot finished"), 1);
  const std::optional<FileID> diskAfter = fileID(overlay());
  ASSERT_TRUE(diskAfter);
  EXPECT_EQ(diskAfter->inode, diskBefore->inode);
  EXPECT_EQ(diskAfter->mtime.tv_sec, diskBefore->mtime.tv_sec);
  EXPECT_EQ(diskAfter->mtime.tv_nsec, diskBefore->mtime.tv_nsec);
  EXPECT_EQ(testsupport::FirstLine(port), testsupport::kGuestBanner);
}

TEST_F(GuestLifecycleE2E, WithRestartNeverAKilledVMStaysReportedAndStopped) {
  const int port = bootFirst(false, "never");
  ASSERT_GT(port, 0);

  const pid_t killed = killQemu();
  ASSERT_GT(killed, 0);
  // A few whole passes after the kill.
  const int ticks = CountOf(out(), "msg=\"vm sync tick ok\" sent=1");
  ASSERT_TRUE(waitOut("msg=\"vm sync tick ok\" sent=1", ticks + 4)) << trace();

  nlohmann::json report = lastReport();
  ASSERT_TRUE(report.is_array() && report.size() == 1) << report;
  EXPECT_EQ(report[0]["ownerId"], "a1");
  EXPECT_EQ(report[0]["status"]["port"], port);
  EXPECT_EQ(report[0]["status"]["phase"], "DONE");
  EXPECT_TRUE(Has(ReadAll(work() + "/vms.yml"), "port: " + std::to_string(port)));
  EXPECT_EQ(CountOf(out(), "vm not running; starting it again"), 0) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"vm start\""), 1) << out();
  EXPECT_EQ(CountOf(out(), "msg=\"overlay disk reused\""), 0) << out();
  EXPECT_EQ(sim_.Pid(std::string(kUnit)), killed);
  EXPECT_EQ(testsupport::FirstLine(port), "");
}

}  // namespace
}  // namespace compute
