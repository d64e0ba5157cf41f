// The keeper's thread against consoles that the test itself writes, with the
// test process as the "QEMU" that listens on the VM's QMP socket.
#include "console/keeper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support/child.h"
#include "support/fake_clock.h"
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

// Another process of the account that listens on path, as a stray program
// could, holding what the test held open when it began. It ends with the
// object.
class StrayListener {
 public:
  explicit StrayListener(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int ready[2] = {-1, -1};
    int hold[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only plain system calls in the child of a process with threads.
      ::close(ready[0]);
      ::close(hold[1]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      char ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                        ::listen(fd, 8) == 0
                    ? 1
                    : 0;
      (void)!::write(ready[1], &ok, 1);
      (void)!::read(hold[0], &ok, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = base::UniqueFd(hold[1]);
    char ok = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~StrayListener() {
    hold_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  StrayListener(const StrayListener&) = delete;
  StrayListener& operator=(const StrayListener&) = delete;
  bool listening() const { return listening_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  base::UniqueFd hold_;
  bool listening_ = false;
};

// One VM "a1" under root, held by a keeper, whose console this test writes.
class KeeperTest : public ::testing::Test {
 protected:
  // Makes the directory, the QMP listener and the console (opened with extra
  // flags), then starts the keeper holding a1.
  void startOn(const std::string& root, int flags, base::Clock& clock = base::RealClock()) {
    root_ = root;
    fs::create_directories(dir());
    qmp_ = listenOn(dir() + "/qmp.sock");
    ASSERT_TRUE(qmp_);
    openConsole(flags);
    Result<std::unique_ptr<Keeper>> k = Keeper::Start(root_, kBound, clock);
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
  // Numbered lines from next on, until at least bytes were written to fd
  // (the console by default).
  void writeLines(int64_t bytes, int fd = -1) {
    for (int64_t n = 0; n < bytes; n += 9) {
      ASSERT_EQ(base::WriteAll(fd < 0 ? console_.get() : fd, fmt::format("{:08d}\n", next_++)), 0);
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

// However many writes come within a gap, they are looked at once, at its end.
TEST_F(KeeperTest, ABurstOfWritesIsLookedAtOnceAtTheEndOfTheGap) {
  TempDir tmp;
  testsupport::FakeClock clock;
  startOn(tmp.path(), O_APPEND, clock);
  // The first look comes with the watch; time stands still from then on.
  ASSERT_TRUE(WaitFor([&] { return keeper_->Checks() == 1; }));
  for (int64_t n = 0; n < 2 * kBound; ++n) ASSERT_EQ(::write(console_.get(), "x", 1), 1);
  EXPECT_EQ(keeper_->Checks(), 1);
  clock.Advance(Keeper::kGap);
  ASSERT_TRUE(WaitFor([&] { return sizeOf(console()) <= kBound; })) << sizeOf(console());
  // One look covered 131072 writes and cut; the cut's own event waits for
  // the next gap.
  EXPECT_EQ(keeper_->Checks(), 2);
  keeper_.reset();
}

TEST_F(KeeperTest, EachCutIsSaidAtInfoWithTheBytesItTook) {
  TempDir tmp;
  startOn(tmp.path(), O_APPEND);
  for (int round = 0; round < 3; ++round) {
    writeLines(2 * kBound);
    ASSERT_TRUE(WaitFor([&] { return sizeOf(console()) <= kBound; })) << sizeOf(console());
  }
  constexpr std::string_view kCut = "level=INFO msg=\"vm console trimmed\" ownerId=a1 bytes=";
  const auto cuts = [&] {
    std::vector<int64_t> bytes;
    for (const std::string& l : logs_.Lines()) {
      if (l.starts_with(kCut)) bytes.push_back(std::stoll(l.substr(kCut.size())));
    }
    return bytes;
  };
  // What was cut and what is kept make up all that was written.
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<int64_t> bytes = cuts();
    return std::accumulate(bytes.begin(), bytes.end(), sizeOf(console())) == next_ * 9;
  })) << testing::PrintToString(logs_.Lines());
  keeper_.reset();
  EXPECT_GE(cuts().size(), 3u);
  for (const std::string& l : logs_.Lines()) EXPECT_TRUE(l.starts_with(kCut)) << l;
}

// Only the file the VM's QEMU opened is cut: not one with a name elsewhere,
// not one renamed onto the console (each whether or not its QEMU is known
// yet), not one its QEMU did not open, not one another process serves on the
// QMP socket. Each is said once.
TEST_F(KeeperTest, OnlyTheConsoleItsQEMUOpenedIsCut) {
  std::optional<StrayListener> stray;
  const auto openNew = [](const std::string& path) {
    return base::UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644));
  };
  struct Case {
    std::string name;
    bool cutFirst = false;  // the keeper knows the VM's QEMU from a first cut
    // Puts another file in the console's place, open in fd for appending;
    // returns the reason the keeper gives.
    std::function<std::string(base::UniqueFd& fd)> replace;
  };
  const auto hardLink = [&](base::UniqueFd& fd) {
    EXPECT_TRUE(openNew(root_ + "/precious"));
    ::unlink(console().c_str());
    EXPECT_EQ(::link((root_ + "/precious").c_str(), console().c_str()), 0);
    // Written through the console's name, as its QEMU would.
    fd = base::UniqueFd(::open(console().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    return std::string("it has 2 links");
  };
  const auto renameOnto = [&](base::UniqueFd& fd) {
    fd = openNew(dir() + "/other.log");
    EXPECT_EQ(::rename((dir() + "/other.log").c_str(), console().c_str()), 0);
    return std::string("it was renamed onto the console");
  };
  const Case cases[] = {
      {"hard link", false, hardLink},
      {"hard link, qemu known", true, hardLink},
      {"rename onto", false, renameOnto},
      {"rename onto, qemu known", true, renameOnto},
      {"opened by its qemu anew", true,
       [&](base::UniqueFd& fd) {
         ::unlink(console().c_str());
         fd = openNew(console());
         return fmt::format("its qemu {} did not open it", ::getpid());
       }},
      {"another listener", true,
       [&](base::UniqueFd& fd) {
         ::unlink(console().c_str());
         fd = openNew(console());
         ::unlink((dir() + "/qmp.sock").c_str());
         stray.emplace(dir() + "/qmp.sock");
         EXPECT_TRUE(stray->listening());
         return fmt::format("{} listens on its qmp socket, not its qemu {}", stray->pid(),
                            ::getpid());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    logs_.Clear();
    next_ = 0;
    startOn(tmp.path(), O_APPEND);
    if (c.cutFirst) {
      // The test, the VM's QEMU, is found appending to its console.
      writeLines(2 * kBound);
      ASSERT_TRUE(WaitFor([&] { return logged("msg=\"vm console trimmed\" ownerId=a1"); }));
    } else {
      // Watched: the first look comes with the watch.
      ASSERT_TRUE(WaitFor([&] { return keeper_->Checks() >= 1; }));
    }
    base::UniqueFd other;
    const std::string reason = c.replace(other);
    ASSERT_TRUE(other);
    const int64_t start = sizeOf(console());
    const int64_t first = next_;
    writeLines(2 * kBound, other.get());
    ASSERT_TRUE(WaitFor([&] {
      return logged("level=WARN msg=\"vm console not cut\" ownerId=a1 reason=\"" + reason + "\"");
    })) << testing::PrintToString(logs_.Lines());
    // More lines, looked at again: no cut, nothing said again.
    const int64_t checks = keeper_->Checks();
    writeLines(kBound, other.get());
    ASSERT_TRUE(WaitFor([&] { return keeper_->Checks() > checks; }));
    keeper_.reset();
    EXPECT_EQ(sizeOf(console()), start + (next_ - first) * 9);
    int warnings = 0;
    for (const std::string& l : logs_.Lines()) warnings += l.starts_with("level=WARN") ? 1 : 0;
    EXPECT_EQ(warnings, 1) << testing::PrintToString(logs_.Lines());
    stray.reset();
    qmp_.reset();
    console_.reset();
  }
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
  // Events come in order, and a1's last look came before b2's: had a1 still
  // been watched, it would have been looked at before these.
  ASSERT_EQ(base::WriteAll(b2.get(), std::string(2 * kBound, 'y')), 0);
  ASSERT_TRUE(
      WaitFor([&] { return ReadAll(tmp / "b2/console.log").find('x') == std::string::npos; }));
  keeper_.reset();
  EXPECT_GT(a1Size, kBound);
  EXPECT_EQ(sizeOf(console()), a1Size);
}

}  // namespace
}  // namespace compute::console
