// Stopping a VM whose QEMU is frozen: the real socat meets a monitor socket
// that never accepts, and the stop and the VM loop still come to an end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/loops.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/subprocess.h"
#include "hostsim/sim_env.h"
#include "qemu/process.h"
#include "support/child.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace compute {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::MustRun;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WaitFor;

constexpr auto kBound = 60s;

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A frozen QEMU's monitor: a listener that never accepts, whose backlog other
// clients have filled, so that a blocking connect waits for good.
class FrozenListener {
 public:
  explicit FrozenListener(const std::string& path) : addr_(addressOf(path)) {
    listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bound_ =
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0 &&
        ::listen(listener_.get(), 0) == 0;
    while (bound_ && fillers_.size() < 16) {
      base::UniqueFd c = tryConnect();
      if (!c) break;
      fillers_.push_back(std::move(c));
    }
  }

  // Whether a client that does not wait is turned away because the queue is full.
  bool Full() const {
    base::UniqueFd c = tryConnect();
    return bound_ && !c && errno == EAGAIN;
  }

 private:
  base::UniqueFd tryConnect() const {
    base::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      const int err = errno;
      c.reset();
      errno = err;
    }
    return c;
  }

  sockaddr_un addr_;
  bool bound_ = false;
  base::UniqueFd listener_;
  std::vector<base::UniqueFd> fillers_;
};

// The live processes whose command line holds needle.
std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == ::getpid() || hostsim::ProcessGone(pid)) continue;
    std::string cmdline = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

class FrozenMonitorTest : public ::testing::Test {
 protected:
  FrozenMonitorTest() : sim_(tmp_ / "systemd") {}

  void SetUp() override {
    root_ = tmp_ / "vms";
    dir_ = root_ + "/f1";
    fs::create_directories(dir_);
    testsupport::WriteFile(dir_ + "/disk.qcow2", "the guest's disk");
    // The unit's command stands in for the frozen QEMU: it runs and does nothing.
    MustRun({"systemd-run", "--user", "--unit=vm-f1", "--property=WorkingDirectory=" + dir_,
             "/bin/sleep", "100000"});
    ASSERT_EQ(sim_.UnitState("vm-f1.service"), "active");
    frozen_.emplace(dir_ + "/monitor.sock");
    ASSERT_TRUE(frozen_->Full()) << "the monitor's backlog could not be filled";
  }

  void TearDown() override { EXPECT_TRUE(sim_.StopAll()); }

  // The real socat connected (or connecting) to the frozen monitor.
  std::vector<pid_t> socats() const { return processesWith("UNIX-CONNECT:" + dir_); }

  TempDir tmp_;
  hostsim::Sim sim_;
  testsupport::LogCapture logs_;
  std::string root_;
  std::string dir_;
  std::optional<FrozenListener> frozen_;
};

TEST_F(FrozenMonitorTest, MonitorQuitTimesOutAndTheStopGoesOn) {
  base::ScopedTimeLimit limit("socat", 1s);
  qemu::StopVM("f1", root_);
  EXPECT_EQ(logs_.Lines(), (std::vector<std::string>{
                               "level=WARN msg=\"vm monitor quit failed\" ownerId=f1 "
                               "err=\"timed out after 1s\" out=\"\"",
                               "level=INFO msg=\"vm stopped via systemd\" unit=vm-f1",
                               "level=INFO msg=\"vm dir cleaned\" dir=" + dir_,
                           }));
  EXPECT_EQ(sim_.UnitState("vm-f1.service"), "");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(socats().empty());
}

TEST_F(FrozenMonitorTest, TheVMLoopFinishesWhenCancelledDuringSuchAStop) {
  // What SIGTERM does: the loop is cancelled while its pass waits on socat.
  base::ScopedTimeLimit limit("socat", 2s);
  base::Cancellation cancel;
  std::atomic<bool> ended = false;
  std::thread loop([&] {
    agent::RunLoop(1h, cancel, [&] { qemu::StopVM("f1", root_); });
    ended = true;
  });
  const bool socatSeen = WaitFor([&] { return !socats().empty(); }, kBound);
  cancel.Cancel();
  const bool loopEnded = WaitFor([&] { return ended.load(); }, kBound);
  loop.join();
  EXPECT_TRUE(socatSeen);
  EXPECT_TRUE(loopEnded);
  std::vector<std::string> lines = logs_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "level=WARN msg=\"vm monitor quit failed\" ownerId=f1 err=\"timed out after 2s\" "
            "out=\"\"");
  EXPECT_EQ(lines.back(), "level=INFO msg=\"vm dir cleaned\" dir=" + dir_);
  EXPECT_TRUE(socats().empty());
}

}  // namespace
}  // namespace compute
