// A real QEMU (emulating) started with the arguments the agent builds: with
// the console appended to, QEMU holds it O_APPEND and a cut loses nothing of
// what it writes after; without, it holds it plain.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/pidfd.h"
#include "console/writer.h"
#include "domain/vm_dir.h"
#include "qemu/ports.h"
#include "qemu/process.h"
#include "support/child.h"
#include "support/files.h"
#include "support/sample_vm.h"

namespace compute::console {
namespace {

using namespace std::chrono_literals;
using testsupport::MustRun;
using testsupport::TempDir;
using testsupport::WaitFor;

TEST(ConsoleWriter, QEMUHoldsTheConsoleAsItsArgumentsAsk) {
  struct Case {
    bool append = false;
    Hold want = Hold::kNone;
  };
  const Case cases[] = {{true, Hold::kAppending}, {false, Hold::kPlain}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.append ? "appended" : "plain");
    TempDir tmp;
    Result<domain::VMDir> dir = domain::VMDir::For(tmp.path(), "a1");
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(dir->Path());
    MustRun({"qemu-img", "create", "-q", "-f", "qcow2", dir->Disk(), "1M"});
    MustRun({"qemu-img", "create", "-q", "-f", "raw", dir->SeedImage(), "1M"});
    Result<int> port = qemu::FindAvailablePort();
    ASSERT_TRUE(port) << port.error().message();
    const std::vector<std::string> unit = qemu::BuildSystemdRunCommand(
        *dir, {.VM = testsupport::SampleVM("a1"),
               .DiskPath = dir->Disk(),
               .SSHPort = *port,
               .CloudInitISO = dir->SeedImage(),
               .Launch = {.Emulate = true, .AppendConsole = c.append}});
    // QEMU's part of the unit's command, run here without a service manager.
    auto qemuAt = std::find(unit.begin(), unit.end(), std::string(qemu::kQemuBinary));
    ASSERT_NE(qemuAt, unit.end());
    testsupport::Child qemu(std::vector<std::string>(qemuAt, unit.end()), tmp / "qemu.out",
                            tmp / "qemu.err");
    // QEMU opens the console a moment after it listens on QMP.
    std::optional<pid_t> owner;
    Result<Hold> hold = Hold::kNone;
    ASSERT_TRUE(WaitFor([&] {
      Result<pid_t> pid = base::SocketOwner(dir->QMPSocket());
      struct stat st {};
      if (!pid || ::stat(dir->ConsoleLog().c_str(), &st) != 0) return false;
      owner = *pid;
      hold = HoldOf(*pid, st.st_dev, st.st_ino);
      return !hold || *hold != Hold::kNone;
    })) << testsupport::ReadAll(tmp / "qemu.err");
    EXPECT_EQ(*owner, qemu.pid());
    ASSERT_TRUE(hold) << hold.error().message();
    EXPECT_EQ(*hold, c.want);
    struct stat st {};
    // Another file is not the console.
    ASSERT_EQ(::stat(dir->SeedImage().c_str(), &st), 0);
    Result<Hold> other = HoldOf(*owner, st.st_dev, st.st_ino + 1000000);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, Hold::kNone);
  }
}

TEST(ConsoleWriter, ASocketNobodyListensOnHasNoOwner) {
  TempDir tmp;
  Result<pid_t> pid = base::SocketOwner(tmp / "qmp.sock");
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "connect " + (tmp / "qmp.sock") + ": No such file or directory");
}

}  // namespace
}  // namespace compute::console
