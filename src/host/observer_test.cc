// Looking at a host made of real sockets and directories, with a stand-in
// for the service manager.
#include "host/observer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/fake_bin.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/qmp_peer.h"
#include "support/sample_vm.h"

namespace compute::host {
namespace {

namespace fs = std::filesystem;
using domain::ComputeAttachment;
using domain::ComputeVM;

// A listener on path, as a QEMU's QMP socket; backlog 0 and one connection
// waiting make it a busy one. Closed by the destructor.
class Listener {
 public:
  explicit Listener(const std::string& path, int backlog = 4) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    if (backlog == 0) {
      waiting_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(waiting_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
  }
  ~Listener() {
    if (waiting_ >= 0) ::close(waiting_);
    ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Whether anyone has connected since; takes that connection.
  bool Connected() const {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    ::close(conn);
    return true;
  }

 private:
  int fd_ = -1;
  int waiting_ = -1;
};

ComputeVM vm(std::string id, std::string owner) {
  return testsupport::VMRecord(std::move(id), std::move(owner));
}
ComputeAttachment att(std::string id, std::string vmID, std::string diskID) {
  return testsupport::AttachmentRecord(std::move(id), std::move(vmID), std::move(diskID));
}

class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override { unit("inactive", 3); }
  // What the manager's is-active prints and exits with.
  void unit(const std::string& state, int status) {
    bin_.Script("systemctl", "echo " + state + "; exit " + std::to_string(status));
  }
  std::string dir(const std::string& owner) {
    fs::create_directories(root_ + "/" + owner);
    return root_ + "/" + owner;
  }

  testsupport::TempDir tmp_;
  testsupport::FakeBin bin_{tmp_ / "bin"};
  testsupport::LogCapture logs_;
  std::string root_ = tmp_ / "root";
};

TEST_F(ObserverTest, BeforeAStartTheUnitThenAConnectionTell) {
  const domain::VMDir a1 = *domain::VMDir::For(root_, "a1");
  const std::string socket = dir("a1") + "/qmp.sock";
  struct Case {
    std::string name = {};
    std::string state = "inactive";
    int status = 3;
    int listen = -1;  // the backlog of a listener on the socket; -1: a stale socket
    Life want = {};
  };
  const Case cases[] = {
      {"unit active", "active", 0, -1, {true, Evidence::kUnit, "unit vm-a1 is active", false}},
      // The manager lost the unit, or holds it failed, while its QEMU runs.
      {"socket answers", "failed", 3, 4, {true, Evidence::kConnect, socket + " answers", true}},
      {"busy socket", "inactive", 3, 0, {true, Evidence::kConnect, socket + " answers", false}},
      {"dead, unit failed", "failed", 3, -1, {false, Evidence::kConnect, "", true}},
      {"dead", "inactive", 3, -1, {false, Evidence::kConnect, "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(socket);
    unit(c.state, c.status);
    std::optional<Listener> qemu;
    if (c.listen >= 0) {
      qemu.emplace(socket, c.listen);
    } else {
      ASSERT_TRUE(testsupport::StaleSocket(socket));
    }
    EXPECT_EQ(LookBeforeStart("a1", a1), c.want);
  }
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(ObserverTest, HeldVMsBySocketTableOthersAsAStartWouldSeeThem) {
  Listener a1(dir("a1") + "/qmp.sock");
  ASSERT_TRUE(testsupport::StaleSocket(dir("b1") + "/qmp.sock"));
  dir("c1");
  Listener stray(dir("s1") + "/qmp.sock");
  dir("s2");
  const std::vector<ComputeVM> desired = {vm("1", "a1"), vm("2", "b1"), vm("3", "c1"),
                                          vm("4", "n1"), vm("5", "bad id")};
  const std::vector<ComputeVM> held = {vm("1", "a1"), vm("2", "b1"), vm("3", "c1"),
                                       vm("9", "gone")};
  HostObserver observer(root_);

  VMView view = observer.LookAtVMs(desired, held, /*restartDead=*/true);
  EXPECT_FALSE(view.TableUnread);
  EXPECT_EQ(view.Held,
            (std::unordered_map<std::string, Life>{
                {"a1", {true, Evidence::kSocketTable, "", false}},
                {"b1", {false, Evidence::kSocketTable, "its qmp socket has no listener"}},
                {"c1", {false, Evidence::kSocketTable, "it has no qmp socket"}},
            }));
  const Life dead{false, Evidence::kConnect, "", false};
  EXPECT_EQ(view.ToStart,
            (std::unordered_map<std::string, Life>{{"b1", dead}, {"c1", dead}, {"n1", dead}}));
  EXPECT_EQ(view.NewStrays, (std::vector<Stray>{{"s1", "yes"}, {"s2", "no"}}));
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{"systemctl --user is-active vm-b1",
                                                    "systemctl --user is-active vm-c1",
                                                    "systemctl --user is-active vm-n1"}));
  EXPECT_FALSE(a1.Connected()) << "the socket table alone tells a held VM";

  // A stray is shown once a run; without the held look they count as running.
  bin_.ClearCalls();
  view = observer.LookAtVMs(desired, held, /*restartDead=*/false);
  EXPECT_TRUE(view.Held.empty());
  EXPECT_EQ(view.ToStart, (std::unordered_map<std::string, Life>{{"n1", dead}}));
  EXPECT_TRUE(view.NewStrays.empty());
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{"systemctl --user is-active vm-n1"}));
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(ObserverTest, ADiskPluggedIntoTheSameQemuIsKnownWithoutAsking) {
  Listener v1(dir("v1") + "/qmp.sock");
  dir("v2");
  HostObserver observer(root_);
  // Nothing desired: nothing looked at.
  EXPECT_TRUE(observer.LookAtDisks({}, {att("t1", "v1", "d1")}).Held.empty());

  // The first pass plugs d1 into v1's QEMU as the view saw it.
  EXPECT_TRUE(observer.LookAtDisks({att("t1", "v1", "d1")}, {}).Held.empty());
  observer.NotePlugged(att("t1", "v1", "d1"));
  const std::vector<ComputeAttachment> both = {att("t1", "v1", "d1"), att("t2", "v2", "d2")};
  DiskView view = observer.LookAtDisks(both, both);
  EXPECT_EQ(view.Held, (std::unordered_map<std::string, Plugged>{{"t1", Plugged::kYes},
                                                                 {"t2", Plugged::kNo}}));
  EXPECT_FALSE(v1.Connected()) << "QEMU was asked about a disk known plugged into it";
  EXPECT_TRUE(logs_.Lines().empty());
  // v2 has no QEMU: said new at the first look that finds it so, only.
  EXPECT_EQ(view.VMsDown, (std::unordered_map<std::string, bool>{{"v2", true}}));
}

TEST_F(ObserverTest, AVMWithoutAQemuIsNewlyDownOncePerAbsence) {
  dir("v1");
  HostObserver observer(root_);
  const std::vector<ComputeAttachment> desired = {att("t1", "v1", "d1"), att("t2", "v1", "d2"),
                                                  att("t3", "nodir", "d3")};
  using Down = std::unordered_map<std::string, bool>;
  EXPECT_EQ(observer.LookAtDisks(desired, {}).VMsDown, (Down{{"v1", true}, {"nodir", true}}));
  EXPECT_EQ(observer.LookAtDisks(desired, {}).VMsDown, (Down{{"v1", false}, {"nodir", false}}));
  {
    Listener v1(dir("v1") + "/qmp.sock");
    EXPECT_EQ(observer.LookAtDisks(desired, {}).VMsDown, (Down{{"nodir", false}}));
  }
  // Its QEMU gone again: a new absence.
  EXPECT_EQ(observer.LookAtDisks(desired, {}).VMsDown, (Down{{"v1", true}, {"nodir", false}}));
  // Nothing desired forgets them all.
  EXPECT_TRUE(observer.LookAtDisks({}, {}).VMsDown.empty());
  EXPECT_EQ(observer.LookAtDisks(desired, {}).VMsDown, (Down{{"v1", true}, {"nodir", true}}));
}

}  // namespace
}  // namespace compute::host
