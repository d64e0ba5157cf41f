// Asking a guest to power down before its VM is stopped, against a scripted
// QMP peer in the VM's directory and recording stand-ins for the programs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qemu/process.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/qmp_peer.h"

namespace compute::qemu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeBin;
using testsupport::LogCapture;
using testsupport::QmpPeer;
using testsupport::QmpPeerConn;
using testsupport::TempDir;

constexpr std::string_view kPowerDown = R"({"execute":"system_powerdown"})";

// A guest that powers off: QEMU acknowledges, tells of the button, and exits.
void powersOff(QmpPeerConn& c) {
  if (!c.Handshake() || !c.ReadLine()) return;
  c.Send("{\"return\": {}}\r\n");
  c.Send("{\"timestamp\": {\"seconds\": 1, \"microseconds\": 2}, \"event\": \"POWERDOWN\"}\r\n");
  c.HangUp();
}

// A guest without ACPI handling: acknowledged, and nothing more happens.
void ignoresIt(QmpPeerConn& c) {
  if (!c.Handshake() || !c.ReadLine()) return;
  c.Send("{\"return\": {}}\r\n");
  c.WaitClosed();
}

class PowerDownTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }

  // Recording stand-ins for the stop after the power-down: the manager has
  // unloaded the unit of a QEMU that ended.
  void installStop() {
    bin_.Script("socat", "cat >/dev/null\nexit 0");
    bin_.Script("systemctl",
                "case \"$2\" in\n"
                "  stop) echo 'Failed to stop vm-a1.service: Unit vm-a1.service not loaded.'; "
                "exit 5 ;;\n"
                "esac\nexit 1");
  }

  // The QMP client's record of each connection it opens.
  std::string connectRecord() const {
    return "level=INFO msg=\"qmp connect\" path=" + socket_ + "\n";
  }

  TempDir tmp_;
  const std::string root_ = tmp_ / "root";
  const std::string dir_ = root_ + "/a1";
  const std::string socket_ = dir_ + "/qmp.sock";
  FakeBin bin_{tmp_ / "bin"};
  LogCapture logs_;
};

TEST_F(PowerDownTest, OutcomeFollowsWhatTheGuestDoes) {
  struct Case {
    std::string name;
    QmpPeer::Session session;
    std::optional<PowerDownEnd> want;
    std::string wantError = {};
  };
  const Case cases[] = {
      {"powers off", powersOff, PowerDownEnd::kEnded},
      {"ignores the button", ignoresIt, PowerDownEnd::kTimedOut},
      {"refused",
       [](QmpPeerConn& c) {
         if (!c.Handshake() || !c.ReadLine()) return;
         c.Send("{\"error\": {\"class\": \"GenericError\", \"desc\": \"no\"}}\r\n");
         c.WaitClosed();
       },
       std::nullopt,
       R"(system_powerdown refused: {"error": {"class": "GenericError", "desc": "no"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(socket_);  // the peer before leaves its socket
    QmpPeer peer(socket_, c.session);
    Result<PowerDownEnd> end = PowerDown(socket_, 300ms);
    if (c.want) {
      ASSERT_TRUE(end) << end.error().message();
      EXPECT_EQ(*end, *c.want);
    } else {
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().message(), c.wantError);
    }
    peer.Stop();
    EXPECT_EQ(peer.Commands(), std::vector<std::string>{std::string(kPowerDown)});
  }
}

TEST_F(PowerDownTest, NoQemuListeningIsNotRunning) {
  Result<PowerDownEnd> none = PowerDown(socket_, 300ms);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, PowerDownEnd::kNotRunning);
  // What a QEMU that died leaves behind.
  ASSERT_TRUE(testsupport::StaleSocket(socket_));
  Result<PowerDownEnd> stale = PowerDown(socket_, 300ms);
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(*stale, PowerDownEnd::kNotRunning);
}

TEST_F(PowerDownTest, StopWaitsForTheGuestBeforeTheStopProper) {
  installStop();
  QmpPeer peer(socket_, powersOff);
  EXPECT_TRUE(StopVM("a1", root_, {.PowerDownTimeout = 30s}));
  EXPECT_EQ(peer.Commands(), std::vector<std::string>{std::string(kPowerDown)});
  // QEMU took its sockets with it: there is nothing to quit.
  EXPECT_EQ(bin_.Calls(), std::vector<std::string>{"systemctl --user stop vm-a1"});
  EXPECT_EQ(logs_.Untimed(), (std::vector<std::string>{
                                 connectRecord(),
                                 "level=INFO msg=\"vm powered down\" ownerId=a1\n",
                                 "level=INFO msg=\"vm unit already gone\" unit=vm-a1\n",
                                 "level=INFO msg=\"vm dir cleaned\" dir=" + dir_ + "\n",
                             }));
}

TEST_F(PowerDownTest, GuestThatIgnoresTheButtonIsQuitAtTheLimit) {
  installStop();
  testsupport::WriteFile(dir_ + "/monitor.sock", "");
  QmpPeer peer(socket_, ignoresIt);
  StopVM("a1", root_, {.PowerDownTimeout = 300ms});
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{
                              "socat - UNIX-CONNECT:" + dir_ + "/monitor.sock",
                              "systemctl --user stop vm-a1",
                          }));
  const std::vector<std::string> logs = logs_.Untimed();
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], connectRecord());
  EXPECT_EQ(logs[1], "level=WARN msg=\"vm did not power down in time\" ownerId=a1 timeout=300ms\n");
  EXPECT_EQ(logs[2], "level=INFO msg=\"vm stopped via monitor\" ownerId=a1\n");
}

TEST_F(PowerDownTest, WithoutALimitTheGuestIsNotAsked) {
  installStop();
  QmpPeer peer(socket_, powersOff);
  StopVM("a1", root_);
  peer.Stop();
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_EQ(logs_.Untimed().front(), "level=INFO msg=\"vm unit already gone\" unit=vm-a1\n");
}

}  // namespace
}  // namespace compute::qemu
