// The keeper's thread against consoles that the test itself writes, with the
// test process as the "QEMU" that listens on the VM's QMP socket.
#include "console/keeper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support/child.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sample_vm.h"

namespace compute::console {
namespace {

namespace fs = std::filesystem;
using testsupport::Has;
using testsupport::LogCapture;
using testsupport::ReadAll;
using testsupport::SampleVM;
using testsupport::TempDir;
using testsupport::WaitFor;

constexpr int64_t kBound = 65536;

// A listener on path that never accepts: its backlog is enough for the
// keeper's look at who owns it.
base::UniqueFd listenOn(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return {};
  }
  return fd;
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// One VM "a1" under root, held by a keeper, whose console this test writes.
class KeeperTest : public ::testing::Test {
 protected:
  // Makes the directory, the QMP listener and the console (opened with extra
  // flags), then starts the keeper holding a1.
  void startOn(const std::string& root, int flags) {
    root_ = root;
    fs::create_directories(dir());
    qmp_ = listenOn(dir() + "/qmp.sock");
    ASSERT_TRUE(qmp_);
    openConsole(flags);
    Result<std::unique_ptr<Keeper>> k = Keeper::Start(root_, kBound);
    ASSERT_TRUE(k) << k.error().message();
    keeper_ = std::move(*k);
    keeper_->SetHeld({SampleVM("a1")});
  }
  // A new console, as QEMU makes it at a start.
  void openConsole(int flags) {
    ::unlink(console().c_str());
    console_ = base::UniqueFd(
        ::open(console().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | flags, 0644));
    ASSERT_TRUE(console_);
  }
  // Numbered lines from next on, until at least bytes were written.
  void writeLines(int64_t bytes) {
    for (int64_t n = 0; n < bytes; n += 9) {
      ASSERT_EQ(base::WriteAll(console_.get(), fmt::format("{:08d}\n", next_++)), 0);
    }
  }
  bool logged(std::string_view piece, std::string_view cause = {}) const {
    for (const std::string& l : logs_.Lines()) {
      if (Has(l, piece) && l.ends_with(cause)) return true;
    }
    return false;
  }
  std::string dir() const { return root_ + "/a1"; }
  std::string console() const { return dir() + "/console.log"; }

  LogCapture logs_;
  std::string root_;
  base::UniqueFd qmp_;
  base::UniqueFd console_;
  int64_t next_ = 0;
  std::unique_ptr<Keeper> keeper_;  // last: stopped before what it looks at goes
};

TEST_F(KeeperTest, AnAppendedConsoleIsCutToItsLatestPartAsItGrows) {
  TempDir tmp;
  startOn(tmp.path(), O_APPEND);
  for (int round = 0; round < 3; ++round) {
    writeLines(2 * kBound);
    ASSERT_TRUE(WaitFor([&] { return sizeOf(console()) <= kBound; }))
        << sizeOf(console()) << testing::PrintToString(logs_.Lines());
    const std::string kept = ReadAll(console());
    EXPECT_TRUE(kept.ends_with(fmt::format("{:08d}\n", next_ - 1)));
    EXPECT_GE(static_cast<int64_t>(kept.size()), kBound / 2);
  }
  EXPECT_FALSE(logged("level=WARN"));
  keeper_.reset();
}

// A directory that could not be watched is watched at a later pass, though
// the VMs held stay the same.
TEST_F(KeeperTest, ADirectoryNotThereYetIsWatchedAtALaterPass) {
  TempDir tmp;
  root_ = tmp.path();
  Result<std::unique_ptr<Keeper>> k = Keeper::Start(root_, kBound);
  ASSERT_TRUE(k) << k.error().message();
  keeper_ = std::move(*k);
  keeper_->SetHeld({SampleVM("a1")});
  ASSERT_TRUE(WaitFor([&] { return logged("msg=\"vm console not watched\" ownerId=a1"); }))
      << testing::PrintToString(logs_.Lines());

  fs::create_directories(dir());
  qmp_ = listenOn(dir() + "/qmp.sock");
  ASSERT_TRUE(qmp_);
  openConsole(O_APPEND);
  keeper_->SetHeld({SampleVM("a1")});
  writeLines(2 * kBound);
  EXPECT_TRUE(WaitFor([&] { return sizeOf(console()) <= kBound; })) << sizeOf(console());
  keeper_.reset();
}

// Cut under a writer that does not append, or on a file system that cannot
// cut, a console would lose lines: it is left whole, said once.
TEST_F(KeeperTest, AConsoleThatCannotBeCutSafelyIsLeftWhole) {
  struct statfs shm {};
  const bool shmIsTmpfs = ::statfs("/dev/shm", &shm) == 0 && shm.f_type == 0x01021994;
  struct Case {
    std::string name;
    bool onTmpfs = false;
    int flags = 0;
    std::string line;
    std::string cause = {};  // the cut's length depends on when the keeper looked
  };
  const Case cases[] = {
      {"plain writer", false, 0,
       "level=INFO msg=\"vm console not bounded until its next start\" ownerId=a1 pid=" +
           std::to_string(::getpid()) + " reason=\"its qemu does not append to it\""},
      {"tmpfs", true, O_APPEND, "level=WARN msg=\"vm console not bounded\" ownerId=a1 err=\"cut ",
       " bytes from the console: Operation not supported\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onTmpfs && !shmIsTmpfs) continue;
    std::optional<TempDir> tmp;
    std::string root;
    if (c.onTmpfs) {
      root = "/dev/shm/compute-keeper-test-" + std::to_string(::getpid());
    } else {
      tmp.emplace();
      root = tmp->path();
    }
    logs_.Clear();
    next_ = 0;
    startOn(root, c.flags);
    writeLines(3 * kBound);
    ASSERT_TRUE(WaitFor([&] { return logged(c.line, c.cause); }))
        << testing::PrintToString(logs_.Lines());
    // More lines: no second look, no cut.
    writeLines(kBound);
    keeper_.reset();
    const std::string text = ReadAll(console());
    EXPECT_EQ(static_cast<int64_t>(text.size()), next_ * 9);
    EXPECT_TRUE(text.starts_with("00000000\n"));
    EXPECT_EQ(logs_.Lines().size(), 1u) << testing::PrintToString(logs_.Lines());
    qmp_.reset();
    console_.reset();
    fs::remove_all(root);
  }
}

TEST_F(KeeperTest, ANewConsoleAtTheNextStartIsBoundedAgain) {
  TempDir tmp;
  startOn(tmp.path(), 0);
  writeLines(2 * kBound);
  ASSERT_TRUE(WaitFor([&] { return logged("vm console not bounded until its next start"); }));
  // The next start's QEMU appends; the file system may hand out the same inode.
  openConsole(O_APPEND);
  writeLines(2 * kBound);
  ASSERT_TRUE(WaitFor([&] { return sizeOf(console()) <= kBound; })) << sizeOf(console());
  EXPECT_TRUE(ReadAll(console()).ends_with(fmt::format("{:08d}\n", next_ - 1)));
}

TEST_F(KeeperTest, AVMNoLongerHeldIsNoLongerWatched) {
  TempDir tmp;
  startOn(tmp.path(), O_APPEND);
  writeLines(2 * kBound);
  ASSERT_TRUE(WaitFor([&] { return sizeOf(console()) <= kBound; }));
  fs::create_directories(tmp / "b2");
  base::UniqueFd b2qmp = listenOn(tmp / "b2/qmp.sock");
  base::UniqueFd b2(
      ::open((tmp / "b2/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ASSERT_TRUE(b2qmp && b2);
  // b2 replaces a1: once b2's console is cut, the list has been applied.
  keeper_->SetHeld({SampleVM("b2")});
  ASSERT_EQ(base::WriteAll(b2.get(), std::string(2 * kBound, 'x')), 0);
  ASSERT_TRUE(WaitFor([&] { return sizeOf(tmp / "b2/console.log") <= kBound; }));
  writeLines(2 * kBound);
  const int64_t a1Size = sizeOf(console());
  // Events come in order: a1's, had it still been watched, before these.
  ASSERT_EQ(base::WriteAll(b2.get(), std::string(2 * kBound, 'y')), 0);
  ASSERT_TRUE(
      WaitFor([&] { return ReadAll(tmp / "b2/console.log").find('x') == std::string::npos; }));
  keeper_.reset();
  EXPECT_GT(a1Size, kBound);
  EXPECT_EQ(sizeOf(console()), a1Size);
}

}  // namespace
}  // namespace compute::console
