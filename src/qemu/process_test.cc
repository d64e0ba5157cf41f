/*
 * Runs StopVM against shell scripts that stand in for socat and systemctl, so no QEMU or service
 * manager takes part. A typical test installs the scripts with chosen exit statuses and output,
 * lays out a VM directory under a temporary root, stops the VM, and then compares the recorded
 * command lines, the log records and what is left on disk. Command and log lists are mostly
 * compared whole and in order, so an extra, missing or reordered step fails a test just as a wrong
 * one does. Changing the wording of a log record in StopVM therefore means changing the expected
 * strings here.
 */
#include "qemu/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace compute::qemu {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeBin;
using testsupport::LogCapture;
using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// How the recording stand-ins for socat and systemctl answer.
struct Fakes {
  // Zero statuses and empty output, the defaults, make each step succeed; a test names only the
  // fields that should differ.
  int socatStatus = 0;
  std::string socatOutput = {};
  int stopStatus = 0;
  // Matters together with stopStatus: status 5 counts as a unit already gone only when this text
  // says the unit is not loaded.
  std::string stopOutput = {};
  int killStatus = 0;
  int resetStatus = 0;
};

// Puts recording stand-ins for socat and systemctl first on PATH; socat also
// keeps its standard input.
class StopVMTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }
  // An immutable file cannot be deleted even by root, so the flag has to come off before tmp_ is
  // destroyed with the fixture.
  void TearDown() override {
    if (!immutable_.empty()) setImmutable(immutable_, false);
  }

  // May be called again within a test to change the answers. The outputs are pasted between single
  // quotes in the scripts, so they must not contain a single quote themselves; printf '%s' keeps
  // percent signs and backslashes in them literal.
  void install(const Fakes& f) {
    bin_.Script("socat", "cat > '" + tmp_ / "socat.stdin" + "'\nprintf '%s' '" + f.socatOutput +
                             "'\nexit " + std::to_string(f.socatStatus));
    // $1 is --user, so the subcommand is $2. kill and reset-failed print a line even when they
    // succeed, which lets the exact log comparisons show that StopVM does not log their output. A
    // subcommand not listed here exits with 99.
    bin_.Script("systemctl",
                "case \"$2\" in\n"
                "  stop) printf '%s' '" +
                    f.stopOutput + "'; exit " + std::to_string(f.stopStatus) +
                    " ;;\n"
                    "  kill) echo 'kill says something'; exit " +
                    std::to_string(f.killStatus) +
                    " ;;\n"
                    "  reset-failed) echo 'reset says something'; exit " +
                    std::to_string(f.resetStatus) +
                    " ;;\n"
                    "esac\nexit 99");
  }

  // A VM directory as a start leaves it; only the monitor socket's presence matters here.
  std::string makeVMDir(const std::string& ownerID, bool withMonitor) {
    std::string dir = root_ + "/" + ownerID;
    fs::create_directories(dir + "/cloudinit");
    std::ofstream(dir + "/disk.qcow2") << "disk";
    std::ofstream(dir + "/cloudinit/user-data") << "#cloud-config\n";
    // A plain empty file, not a socket: the scripted socat never connects to it, and its being
    // there is enough for StopVM to try the monitor.
    if (withMonitor) std::ofstream(dir + "/monitor.sock") << "";
    return dir;
  }

  std::vector<std::string> calls() const { return bin_.Calls(); }
  // The records are taken without their time, which is what allows whole lines to be compared with
  // fixed strings.
  std::vector<std::string> logs() const { return logs_.Untimed(); }
  // The records of the VM directory's removal.
  std::vector<std::string> dirLines() const {
    std::vector<std::string> out;
    for (const std::string& line : logs()) {
      if (line.find("msg=\"vm dir cleaned\"") != std::string::npos ||
          line.find("msg=\"cleanup vm dir\"") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Reads the current flags first so that only the immutable bit changes. Returns false when the
  // file cannot be opened, the file system does not support these flags, or the process lacks the
  // privilege to set the bit; callers use that to choose another way.
  static bool setImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  // Must stay the first member: root_ and bin_ are initialised from it, and members are destroyed
  // in reverse order, so the directory outlives both.
  TempDir tmp_;
  const std::string root_ = tmp_ / "root";
  FakeBin bin_{tmp_ / "bin"};
  LogCapture logs_;
  // The file a test has made immutable, for TearDown to release; empty when there is none.
  std::string immutable_;
};

TEST_F(StopVMTest, QuitsThroughMonitorStopsUnitClearsFailedAndRemovesDir) {
  install({});
  std::string dir = makeVMDir("a1", true);
  StopVM("a1", root_);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "socat - UNIX-CONNECT:" + dir + "/monitor.sock",
                         "systemctl --user stop vm-a1",
                         "systemctl --user reset-failed vm-a1",
                     }));
  // The monitor is the human one, so it gets a plain command line and not JSON.
  EXPECT_EQ(ReadAll(tmp_ / "socat.stdin"), "quit\n");
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"vm stopped via monitor\" ownerId=a1\n",
                        "level=INFO msg=\"vm stopped via systemd\" unit=vm-a1\n",
                        "level=INFO msg=\"vm dir cleaned\" dir=" + dir + "\n",
                    }));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(root_));
}

TEST_F(StopVMTest, FailedMonitorQuitIsLoggedAndTheStopGoesOn) {
  // The leading spaces and final newline are there to be trimmed, and the quotes around x to be
  // escaped: in the record, out= begins at the year and shows \"x\".
  install({.socatStatus = 1,
           .socatOutput = "  2025/01/31 14:00:00 socat[42] E connect(, AF=1 \"x\", 22): "
                          "Connection refused\n"});
  std::string dir = makeVMDir("a1", true);
  StopVM("a1", root_);
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=WARN msg=\"vm monitor quit failed\" ownerId=a1 err=\"exit status "
                        "1\" out=\"2025/01/31 14:00:00 socat[42] E connect(, AF=1 \\\"x\\\", 22): "
                        "Connection refused\"\n",
                        "level=INFO msg=\"vm stopped via systemd\" unit=vm-a1\n",
                        "level=INFO msg=\"vm dir cleaned\" dir=" + dir + "\n",
                    }));
  EXPECT_FALSE(fs::exists(dir));
}

// Kill is requested only because the stop failed. Kill and reset fail here too, yet leave no
// record. The result is false although the directory is removed, since the unit was not seen to
// stop.
TEST_F(StopVMTest, FailedStopIsLoggedThenKillAndResetAreRequestedSilently) {
  install({.stopStatus = 1,
           .stopOutput = "Job for vm-a1.service canceled.\n",
           .killStatus = 1,
           .resetStatus = 1});
  std::string dir = makeVMDir("a1", false);
  EXPECT_FALSE(StopVM("a1", root_));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "systemctl --user stop vm-a1",
                         "systemctl --user kill vm-a1",
                         "systemctl --user reset-failed vm-a1",
                     }));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=WARN msg=\"systemctl stop failed\" unit=vm-a1 err=\"exit status "
                        "1\" out=\"Job for vm-a1.service canceled.\"\n",
                        "level=INFO msg=\"vm dir cleaned\" dir=" + dir + "\n",
                    }));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StopVMTest, UnitGoneAfterTheQuitIsACleanStop) {
  // The manager unloads a unit whose QEMU quit cleanly before the stop comes.
  install({.stopStatus = 5,
           .stopOutput = "Failed to stop vm-a1.service: Unit vm-a1.service not loaded.\n",
           .killStatus = 1,
           .resetStatus = 1});
  std::string dir = makeVMDir("a1", true);
  EXPECT_TRUE(StopVM("a1", root_));
  // Neither kill nor reset-failed follows: a unit the manager no longer holds has nothing to kill
  // and no failed state to clear.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "socat - UNIX-CONNECT:" + dir + "/monitor.sock",
                         "systemctl --user stop vm-a1",
                     }));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"vm stopped via monitor\" ownerId=a1\n",
                        "level=INFO msg=\"vm unit already gone\" unit=vm-a1\n",
                        "level=INFO msg=\"vm dir cleaned\" dir=" + dir + "\n",
                    }));
  EXPECT_FALSE(fs::exists(dir));

  // Exit status 5 alone is not the manager's "not loaded".
  logs_.Clear();
  bin_.ClearCalls();
  // Same status, different text: this must take the ordinary failure path and make the result
  // false.
  install({.stopStatus = 5, .stopOutput = "something else\n"});
  makeVMDir("a1", false);
  EXPECT_FALSE(StopVM("a1", root_));
  ASSERT_FALSE(logs().empty());
  EXPECT_TRUE(logs()[0].starts_with("level=WARN msg=\"systemctl stop failed\" unit=vm-a1"))
      << logs()[0];
}

TEST_F(StopVMTest, NoMonitorSocketSkipsTheQuitWithoutARecord) {
  install({});
  std::string dir = makeVMDir("a1", false);
  StopVM("a1", root_);
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user stop vm-a1",
                                               "systemctl --user reset-failed vm-a1"}));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=INFO msg=\"vm stopped via systemd\" unit=vm-a1\n",
                        "level=INFO msg=\"vm dir cleaned\" dir=" + dir + "\n",
                    }));
}

TEST_F(StopVMTest, SecondStopFindsNothingAndLogsOnlyTheUnitStop) {
  install({.stopStatus = 5,
           .stopOutput = "Failed to stop vm-a1.service: Unit vm-a1.service not loaded."});
  makeVMDir("a1", true);
  StopVM("a1", root_);
  logs_.Clear();
  bin_.ClearCalls();
  // The first stop removed the directory, so the monitor file is gone with it: socat is not run,
  // and no removal is logged.
  EXPECT_TRUE(StopVM("a1", root_));
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user stop vm-a1"}));
  EXPECT_EQ(logs(),
            (std::vector<std::string>{"level=INFO msg=\"vm unit already gone\" unit=vm-a1\n"}));
}

TEST_F(StopVMTest, ProgramsAreFoundOnThePath) {
  // With no socat or systemctl on PATH every step fails, and still the directory goes.
  ScopedEnv path("PATH", tmp_ / "empty");
  std::string dir = makeVMDir("a1", true);
  StopVM("a1", root_);
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "level=WARN msg=\"vm monitor quit failed\" ownerId=a1 err=\"exec: "
                        "\\\"socat\\\": No such file or directory\" out=\"\"\n",
                        "level=WARN msg=\"systemctl stop failed\" unit=vm-a1 err=\"exec: "
                        "\\\"systemctl\\\": No such file or directory\" out=\"\"\n",
                        "level=INFO msg=\"vm dir cleaned\" dir=" + dir + "\n",
                    }));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StopVMTest, InvalidOwnerIDTouchesNothingAndRunsNothing) {
  install({});
  // Everything below the root must survive, above all the root itself.
  makeVMDir("a1", true);
  std::ofstream(root_ + "/vms.yml") << "[]\n";
  // Joined to the root unchecked, "" and "." would name the root itself, ".." and "../root" would
  // climb out of it, and "a1/" would reach the existing VM. The rest break the identifier rule by
  // a slash, a space, a newline or a non-ASCII letter.
  const std::string ids[] = {"", ".", "..", "a/b", "../root", "/", "a b", "a1/", "a\n", "é"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    logs_.Clear();
    StopVM(id, root_);
    EXPECT_TRUE(calls().empty()) << "a program ran";
    EXPECT_TRUE(fs::exists(root_ + "/a1/monitor.sock"));
    EXPECT_TRUE(fs::exists(root_ + "/vms.yml"));
    std::vector<std::string> got = logs();
    // Exactly one record, the refusal: a second one would mean that a later step had run.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("level=WARN msg=\"vm stop refused\" ownerId=")) << got[0];
    EXPECT_NE(got[0].find(" err=\"invalid id "), std::string::npos) << got[0];
  }
}

TEST_F(StopVMTest, AStopWithoutADirectoryRemovesNothingAndSaysNothingOfIt) {
  install({});
  EXPECT_TRUE(StopVM("a1", root_));
  EXPECT_TRUE(dirLines().empty());
  EXPECT_TRUE(fs::exists(root_));
}

TEST_F(StopVMTest, AStopRemovesOnlyTheOwnersDirectory) {
  install({});
  std::string mine = makeVMDir("a1", false);
  // a1 is a prefix of a10, so a removal that matched names by prefix would take this directory as
  // well.
  std::string other = makeVMDir("a10", true);
  EXPECT_TRUE(StopVM("a1", root_));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other + "/disk.qcow2"));
}

TEST_F(StopVMTest, AStopOfADirectoryThatIsALinkRemovesTheLinkNotItsTarget) {
  install({});
  std::string target = makeVMDir("elsewhere", false);
  fs::create_directory_symlink(target, root_ + "/a1");
  EXPECT_TRUE(StopVM("a1", root_));
  // symlink_status looks at the link itself; a plain exists would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/a1")));
  EXPECT_TRUE(fs::exists(target + "/disk.qcow2"));
}

TEST_F(StopVMTest, ADirectoryThatCannotBeRemovedFailsTheStopAndIsLogged) {
  install({});
  std::string dir = makeVMDir("a1", false);
  std::string stuck = dir + "/disk.qcow2";
  // The immutable flag works for root too, but needs privilege and file system support. Without
  // it, an ordinary user gets the same effect from a directory without write permission, as
  // deleting an entry needs write access to its directory. Root ignores permission bits, so for
  // root without the flag nothing is left but to skip.
  if (setImmutable(stuck, true)) {
    immutable_ = stuck;
  } else if (::geteuid() != 0) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  } else {
    GTEST_SKIP() << "cannot make a file undeletable here";
  }
  EXPECT_FALSE(StopVM("a1", root_));
  // Only the permission route needs undoing here, so that the temporary directory can be deleted
  // afterwards; TearDown handles the flag.
  if (immutable_.empty()) fs::permissions(dir, fs::perms::owner_all);
  std::vector<std::string> got = dirLines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("level=WARN msg=\"cleanup vm dir\" dir=" + dir + " err="))
      << got[0];
  EXPECT_TRUE(fs::exists(stuck));
}

TEST_F(StopVMTest, RelativeRootIsJoinedNotMadeAbsolute) {
  install({});
  std::string old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion that could leave the test early.
  fs::current_path(tmp_.path());
  makeVMDir("a1", true);
  StopVM("a1", "./root/");
  fs::current_path(old);
  ASSERT_FALSE(calls().empty());
  // "./root/" and "a1" give root/a1: the leading "./" and the doubled slash disappear, but the
  // path stays relative in both the command and the log.
  EXPECT_EQ(calls()[0], "socat - UNIX-CONNECT:root/a1/monitor.sock");
  EXPECT_EQ(logs().back(), "level=INFO msg=\"vm dir cleaned\" dir=root/a1\n");
  EXPECT_FALSE(fs::exists(root_ + "/a1"));
}

}  // namespace
}  // namespace compute::qemu
