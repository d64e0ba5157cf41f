// Making a VM's disk and starting it: every way StartVM can end, with
// stand-ins for the service manager and the real qemu-img, openssl and
// genisoimage (the host tests).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "qemu/process.h"
#include "support/child.h"
#include "support/fake_bin.h"
#include "support/fake_clock.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/qmp_peer.h"
#include "support/sample_vm.h"

namespace compute::qemu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AnsweringStatus;
using testsupport::CountCommands;
using testsupport::FakeBin;
using testsupport::FakeClock;
using testsupport::LogCapture;
using testsupport::MustRun;
using testsupport::QmpAnswer;
using testsupport::QmpPeer;
using testsupport::ReadAll;
using testsupport::SampleVM;
using testsupport::StatusReply;
using testsupport::TempDir;
using testsupport::VMDirOf;
using testsupport::WaitFor;

// Entries below dir, relative and sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // With an error code, opening a directory that is missing, or whose parent is a regular file,
  // gives an empty iteration instead of an exception. The tests can therefore compare a VM
  // directory that was never made with an empty list.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no defined order, so the sort is what lets tests compare the result
  // with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// qemu-img's view of an image: format, virtual size, backing file.
nlohmann::json imageInfo(const std::string& path) {
  // -U lets qemu-img read the image even while another process holds its write lock. The parse
  // throws if the output is not JSON, which fails the test.
  return nlohmann::json::parse(MustRun({"qemu-img", "info", "-U", "--output=json", path}));
}

// Gives each test a temporary directory with a real, empty 64 MiB qcow2 base. That size differs
// from the 5 GiB expected of an overlay, so a virtual size read back from the overlay cannot be
// one inherited from the base.
class CreateVMDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_ / "base.qcow2";
    MustRun({"qemu-img", "create", "-f", "qcow2", base_, "64M"});
  }
  TempDir tmp_;
  std::string base_;
  LogCapture logs_;
};

TEST_F(CreateVMDiskTest, MakesTheDirectoryAndAFiveGigabyteOverlay) {
  // Neither deep nor deep/root exists yet, so the call has to make the parents as well as the VM
  // directory a1.
  const std::string root = tmp_ / "deep/root";
  Result<std::string> disk = CreateVMDisk(VMDirOf(root), base_);
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(*disk, root + "/a1/disk.qcow2");
  // The VM directory must be private whatever the umask is, while the root above it gets ordinary
  // permissions: a umask of 022 leaves 0755, one of 077 leaves 0700.
  EXPECT_EQ(testsupport::ModeOf(root + "/a1"), 0700);
  EXPECT_EQ(testsupport::ModeOf(root), 0755 & ~testsupport::CurrentUmask());
  nlohmann::json info = imageInfo(*disk);
  EXPECT_EQ(info["format"], "qcow2");
  // 5 GiB in bytes: 5 * 1024 * 1024 * 1024.
  EXPECT_EQ(info["virtual-size"], 5368709120);
  EXPECT_EQ(info["backing-filename"], base_);
  EXPECT_EQ(info["backing-filename-format"], "qcow2");
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{"level=INFO msg=\"overlay disk created\" path=" + *disk}));
}

TEST_F(CreateVMDiskTest, ReplacesAnExistingOverlay) {
  fs::create_directories(tmp_ / "root/a1");
  // The leftover is plain text, not an image, so this call must not depend on reading what it
  // replaces. StartVM behaves differently: it keeps a disk it finds, as the tests on existing
  // disks below check.
  testsupport::WriteFile(tmp_ / "root/a1/disk.qcow2", "leftover of an earlier start");
  Result<std::string> disk = CreateVMDisk(VMDirOf(tmp_ / "root"), base_);
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(imageInfo(*disk)["backing-filename"], base_);
}

TEST_F(CreateVMDiskTest, FailuresSayWhichStepAndWhatWasLeft) {
  // A regular file stands where the root directory should be, so making a1 below it fails with
  // "Not a directory" before qemu-img is reached.
  testsupport::WriteFile(tmp_ / "file", "");
  Result<std::string> disk = CreateVMDisk(VMDirOf(tmp_ / "file"), base_);
  ASSERT_FALSE(disk);
  // The / binds tighter than the +, so tmp_ / "file" is joined to a path first and then placed in
  // the message.
  EXPECT_EQ(disk.error().message(), "mkdir vm dir: mkdir " + tmp_ / "file" + ": Not a directory");

  const std::string missing = tmp_ / "missing.qcow2";
  disk = CreateVMDisk(VMDirOf(tmp_ / "root"), missing);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().message(),
            "qemu-img create: exit status 1 (qemu-img: " + tmp_ / "root/a1/disk.qcow2" +
                ": Could not open '" + missing +
                "': No such file or directory\nCould not open backing image.)");
  // The directory is made before qemu-img runs and is not removed when qemu-img fails. The log
  // stays empty because the "created" line is written only after a success.
  EXPECT_TRUE(fs::is_directory(tmp_ / "root/a1"));
  EXPECT_TRUE(logs_.Lines().empty());
}

// StartVM with recording stand-ins for systemd-run, systemctl and socat, and
// the real qemu-img, openssl and genisoimage.
class StartVMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    base_ = tmp_ / "base.qcow2";
    // The root exists before each test, so the tests of refused input can ask whether it is still
    // empty.
    fs::create_directories(root_);
    MustRun({"qemu-img", "create", "-f", "qcow2", base_, "64M"});
    install({});
  }

  struct Fakes {
    int runStatus = 0;
    std::string runOutput = "Running as unit: vm-a1.service";
    bool waitForPeer = false;  // systemd-run returns once the QMP peer listens
    std::string console = {};  // what the started QEMU writes to its console
  };

  // Builds the systemd-run script in the order a start would show: record the arguments, wait for
  // the peer if asked, write the console, then print the output and exit. A test may call it again
  // to replace what SetUp installed, as long as it does so before StartVM.
  void install(const Fakes& f) {
    // Ends each argument with a NUL, the one byte an argument cannot hold, so spaces and line
    // feeds inside arguments survive until runArgs() splits them. The > overwrites, so the file
    // holds the latest call only.
    std::string run = "printf '%s\\0' \"$@\" > '" + tmp_ / "run.args" + "'\n";
    if (f.waitForPeer) {
      // Gives up after 6000 sleeps of 0.01 s, about a minute, so a peer that fails to listen makes
      // the test fail instead of hang.
      run += "i=0\nwhile [ ! -e '" + tmp_ / "peer.ready" +
             "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n";
    }
    if (!f.console.empty()) {
      // The text goes through a file rather than into the script, so it needs no shell quoting.
      // The script appends it to console.log, which means that whatever StartVM leaves in that
      // file stays in front of it.
      testsupport::WriteFile(tmp_ / "console.src", f.console);
      run += "cat '" + tmp_ / "console.src" + "' >> '" + dir() + "/console.log'\n";
    }
    // The message goes to stderr, where StartVM's error text picks it up on failure. It sits
    // between single quotes in the script, so runOutput must not contain one.
    run += "echo '" + f.runOutput + "' >&2\nexit " + std::to_string(f.runStatus);
    bin_.Script("systemd-run", run);
    bin_.Script("systemctl", "exit 0");
    bin_.Script("socat", "cat >/dev/null");
  }

  // A peer on the VM's QMP socket that starts listening only once systemd-run
  // has been called, so that nothing answers before the start.
  void startPeer(const std::string& status) {
    // With waitForPeer this forms a chain: the recorded systemd-run call lets the peer listen,
    // listening makes readyThread_ write peer.ready, and that file lets the script return. It
    // works because the call shows up in Calls() while the script is still running. Call install()
    // first and startPeer() before StartVM.
    peer_.emplace(dir() + "/qmp.sock",
                  AnsweringStatus([status](int) { return StatusReply(status); }), [this] {
                    for (const std::string& call : bin_.Calls()) {
                      if (call.starts_with("systemd-run ")) return true;
                    }
                    return false;
                  });
    // Tell the stand-in once the peer listens.
    readyThread_ = std::thread([this] {
      // If the wait gives up, peer.ready is not written and the script runs on to its own limit.
      if (WaitFor([&] { return peer_->Listening(); })) {
        testsupport::WriteFile(tmp_ / "peer.ready", "");
      }
    });
  }

  void TearDown() override {
    // The join comes first because the thread reads peer_. It is also required: destroying a
    // std::thread that is still joinable ends the process.
    if (readyThread_.joinable()) readyThread_.join();
    if (peer_) peer_->Stop();
  }

  // a1 is the owner ID that SampleVM() has when it is called without one.
  std::string dir() const { return root_ + "/a1"; }
  std::vector<std::string> runArgs() const {
    std::vector<std::string> out;
    std::string text = ReadAll(tmp_ / "run.args");
    // Each argument runs up to its NUL, so empty ones are kept: "a", NUL, NUL, "b", NUL gives "a",
    // "" and "b". The loop relies on the text ending in a NUL, as the script writes it.
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\0', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Shortens the systemd-run call because its arguments include a port that differs from run to
  // run. Tests that care about them use runArgs(); the other calls are kept word for word.
  std::vector<std::string> callNames() const {
    std::vector<std::string> out;
    for (const std::string& call : bin_.Calls()) {
      out.push_back(call.starts_with("systemd-run ") ? "systemd-run ..." : call);
    }
    return out;
  }

  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  FakeBin bin_{tmp_ / "bin"};
  LogCapture logs_;
  std::string root_;
  std::string base_;
  // Sleeps on it are recorded instead of spent, so tests can check the retry schedule without
  // waiting for it.
  FakeClock clock_;  // the QMP wait's
  std::optional<QmpPeer> peer_;
  std::thread readyThread_;
};

TEST_F(StartVMTest, RunningVMComesBackWithPortAndPhaseOnly) {
  install({.waitForPeer = true});
  startPeer("running");
  const domain::ComputeVM vm = SampleVM();
  Result<domain::ComputeVM> started = StartVM(vm, base_, root_, clock_);
  ASSERT_TRUE(started) << started.error().message();

  ASSERT_TRUE(started->Status.Port.has_value());
  // The port is chosen during the start, so the test checks its range and then uses the returned
  // value to build the expected VM, command line and log.
  const int64_t port = *started->Status.Port;
  EXPECT_GE(port, 10000);
  EXPECT_LE(port, 60000);
  domain::ComputeVM expected = vm;
  expected.Status.Port = port;
  expected.Status.Phase = "DONE";
  // Comparing whole VMs, with only port and phase changed in the copy, also shows that the start
  // altered no other compared field.
  EXPECT_EQ(*started, expected);

  std::vector<std::string> argv =
      BuildSystemdRunCommand(VMDirOf(root_), {.VM = vm,
                                              .DiskPath = dir() + "/disk.qcow2",
                                              .SSHPort = port,
                                              .CloudInitISO = dir() + "/cloudinit.iso"});
  // The script's arguments do not include its own name, so the program at the front of argv is
  // skipped.
  EXPECT_EQ(runArgs(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  // The peer already listens when systemd-run returns, so the wait has no reason to ask systemctl
  // about the unit, and nothing is torn down.
  EXPECT_EQ(callNames(), (std::vector<std::string>{"systemd-run ..."}));
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"overlay disk created\" path=" + dir() + "/disk.qcow2",
                "level=INFO msg=\"cloud-init iso created\" path=" + dir() + "/cloudinit.iso",
                "level=INFO msg=\"vm start\" ownerId=a1 port=" + std::to_string(port),
                "level=INFO msg=\"qmp connect\" path=" + dir() + "/qmp.sock",
            }));
  EXPECT_EQ(imageInfo(dir() + "/disk.qcow2")["backing-filename"], base_);
  EXPECT_TRUE(fs::exists(dir() + "/cloudinit/user-data"));
  EXPECT_TRUE(fs::exists(dir() + "/cloudinit.iso"));
}

// The unit's own stop asks for a power-down through socat (found on PATH,
// here the stand-in) and the commands the start leaves in the VM directory.
TEST_F(StartVMTest, WithAPowerDownTheUnitGetsItsStopCommand) {
  install({.waitForPeer = true});
  startPeer("running");
  Result<domain::ComputeVM> started =
      StartVM(SampleVM(), base_, root_, clock_, {.PowerDownTimeout = std::chrono::seconds(30)});
  ASSERT_TRUE(started) << started.error().message();
  const std::vector<std::string> args = runArgs();
  // The "-" before the path makes systemd ignore a failing stop command. In socat's syntax "!!"
  // joins a reading and a writing side, here the command file and stdout. shut-none keeps the
  // socket open for replies once the file has been sent, and the 30 s time-out appears as "-t
  // 30.000".
  EXPECT_NE(std::find(args.begin(), args.end(),
                      "--property=ExecStop=-" + tmp_ / "bin/socat" +
                          " -t 30.000 OPEN:power-down.qmp,rdonly!!STDOUT "
                          "UNIX-CONNECT:qmp.sock,shut-none"),
            args.end())
      << testing::PrintToString(args);
  // QMP accepts other commands only after qmp_capabilities, so the order of the two lines matters.
  EXPECT_EQ(ReadAll(dir() + "/power-down.qmp"),
            "{\"execute\":\"qmp_capabilities\"}\n{\"execute\":\"system_powerdown\"}\n");
  EXPECT_EQ(testsupport::ModeOf(dir() + "/power-down.qmp"), 0600 & ~testsupport::CurrentUmask());
}

TEST_F(StartVMTest, AFailedUnitLeftByADeadQEMUIsClearedFirst) {
  // A QEMU killed or crashed leaves its unit failed, which keeps the name taken.
  install({.waitForPeer = true});
  startPeer("running");
  // The last argument carries what a look before the start found. StartVM acts on it without
  // asking again, so reset-failed is the only systemctl call expected here.
  Result<domain::ComputeVM> started =
      StartVM(SampleVM(), base_, root_, clock_, {}, {.UnitFailed = true});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(callNames(),
            (std::vector<std::string>{"systemctl --user reset-failed vm-a1", "systemd-run ..."}));
  std::vector<std::string> lines = logs_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "level=INFO msg=\"failed vm unit cleared\" unit=vm-a1");
}

TEST_F(StartVMTest, TheLingeringUnitOfAnEndedQemuIsSettledFirst) {
  install({.waitForPeer = true});
  startPeer("running");
  Result<domain::ComputeVM> started =
      StartVM(SampleVM(), base_, root_, clock_, {}, {.UnitLingers = true});
  ASSERT_TRUE(started) << started.error().message();
  const std::vector<std::string> calls = callNames();
  // Guards the begin() + 3 below, which would run past the end of a shorter list.
  ASSERT_GE(calls.size(), 3u);
  // The unit is stopped before its failed state is reset, and both come before the new unit takes
  // the name.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"systemctl --user stop vm-a1",
                                      "systemctl --user reset-failed vm-a1", "systemd-run ..."}));
  EXPECT_EQ(logs_.Lines().front(),
            "level=INFO msg=\"vm unit of an ended qemu settled\" unit=vm-a1");
}

TEST_F(StartVMTest, BadOwnerIDTouchesNothingAndRunsNothing) {
  // Covers the empty ID, path separators, the two special directory names, a space, a dot and a
  // non-ASCII letter. Without the check, "../x" would name a directory outside the root.
  for (std::string id : {"", "a/b", ".", "..", "a b", "a.b", "é", "../x"}) {
    SCOPED_TRACE(id);
    domain::ComputeVM vm = SampleVM(id);
    Result<domain::ComputeVM> started = StartVM(vm, base_, root_, clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), base::CheckID(id).error().message());
  }
  // Checked once after the loop: any ID that had got through would have left a trace in the root,
  // the calls or the log.
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_TRUE(bin_.Calls().empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(StartVMTest, OwnerIDTooLongForItsSocketsTouchesNothingAndRunsNothing) {
  // Owner IDs that make the monitor socket, the longest, this many bytes.
  install({.runStatus = 1, .runOutput = "no bus"});
  // The bytes around the ID: the root, one slash and the 13 of "/monitor.sock". With a 20-byte
  // root, fixed is 34, so a 107-byte path takes an ID of 73 letters. The shortest case, 106, needs
  // a root of at most 91 bytes to leave room for an ID.
  const size_t fixed = root_.size() + 1 + std::string_view("/monitor.sock").size();
  // A Unix socket address holds 108 bytes including the closing NUL, so 107 is the last length
  // that fits. The last case has an ID of 200 letters, still a legal file name on common file
  // systems, so the refusal must come from the socket path.
  for (size_t bytes : {size_t{106}, size_t{107}, size_t{108}, fixed + 200}) {
    SCOPED_TRACE(bytes);
    const std::string id(bytes - fixed, 'v');
    const std::string monitor = root_ + "/" + id + "/monitor.sock";
    ASSERT_EQ(monitor.size(), bytes);
    // An accepted length records a systemd-run call, which would otherwise spoil the empty check
    // of the refused length after it.
    bin_.ClearCalls();
    Result<domain::ComputeVM> started = StartVM(SampleVM(id), base_, root_, clock_);
    ASSERT_FALSE(started);
    if (bytes <= 107) {
      // Accepted: the start goes as far as the failing service manager.
      EXPECT_EQ(started.error().message(), "systemd-run: exit status 1 (no bus)");
      EXPECT_TRUE(fs::exists(root_ + "/" + id + "/disk.qcow2"));
    } else {
      EXPECT_EQ(started.error().message(), "owner ID too long: socket path " + monitor + " is " +
                                               std::to_string(bytes) +
                                               " bytes, longer than the 107 a Unix socket allows");
      EXPECT_FALSE(fs::exists(root_ + "/" + id));
      EXPECT_TRUE(bin_.Calls().empty());
    }
  }
}

TEST_F(StartVMTest, RefusedLoginOrPasswordTouchesNothingAndRunsNothing) {
  struct Case {
    std::string login = {};
    std::string password = {};
    std::string error = {};
  };
  const std::string rule =
      ": a user name is 1 to 32 ASCII letters, digits, '.', '_' or '-', not starting with '-'";
  // The expected errors show the login escaped, a line feed as \n and a quote as \", so a message
  // stays on one line. The explicit length 4 keeps the NUL in the last password; without it the
  // string would end after "nul" and hold nothing to refuse.
  const Case cases[] = {
      {"root\n    sudo: ALL", "secret", "invalid login \"root\\n    sudo: ALL\"" + rule},
      {"a\"b", "secret", "invalid login \"a\\\"b\"" + rule},
      {"", "secret", "invalid login \"\"" + rule},
      {"-x", "secret", "invalid login \"-x\"" + rule},
      {"alice", "", "invalid password: it is empty"},
      {"alice", "two\nlines", "invalid password: it holds a line feed"},
      {"alice", std::string("nul\0", 4), "invalid password: it holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    domain::ComputeVM vm = SampleVM();
    vm.Spec.Login = c.login;
    vm.Spec.Password = c.password;
    Result<domain::ComputeVM> started = StartVM(vm, base_, root_, clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_TRUE(bin_.Calls().empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

// The answer of a running QEMU to "info usernet", forwarding host port 2345.
const std::string kUsernetReply =
    R"({"return": "Hub -1 (net0):\r\n  Protocol[State]    FD  Source Address  Port   )"
    R"(Dest. Address  Port RecvQ SendQ\r\n  TCP[HOST_FORWARD]   9               * )"
    R"(2345       10.0.2.15    22     0     0\r\n"})";

QmpPeer::Session answeringUsernet(std::string reply) {
  return testsupport::Answering([reply](const std::string& command, int) -> QmpAnswer {
    // Matches the command as a substring, so the JSON around it does not matter. Other commands
    // get an empty list of reply lines.
    if (command.find("info usernet") == std::string::npos) return std::vector<std::string>{};
    return std::vector<std::string>{reply};
  });
}

TEST_F(StartVMTest, ARunningVMIsAdoptedWithItsForwardAndLeftAlone) {
  // However the look before the start saw it run, and with a failed unit
  // (the manager lost the QEMU, which still runs) cleared first.
  struct Case {
    std::string seen = {};
    bool unitFailed = false;
    std::vector<std::string> calls = {};
  };
  const Case cases[] = {
      {"unit vm-a1 is active", false, {}},
      {"SOCKET answers", true, {"systemctl --user reset-failed vm-a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    // Both cases use the same VM directory and compare complete lists of entries, calls and log
    // lines, so everything the previous case left is cleared.
    fs::remove_all(dir());
    fs::remove(tmp_ / "bin/calls");
    logs_.Clear();
    fs::create_directories(dir());
    // This text is no image, so a start that looked at the disk with qemu-img would fail. Success
    // therefore also shows that adoption skips the disk step.
    testsupport::WriteFile(dir() + "/disk.qcow2", "the guest's data");
    QmpPeer peer(dir() + "/qmp.sock", answeringUsernet(kUsernetReply));
    ASSERT_TRUE(WaitFor([&] { return peer.Listening(); }));
    const domain::ComputeVM vm = SampleVM();
    std::string seen = c.seen;
    // SOCKET stands for the socket's real path, which depends on the temporary directory.
    if (seen.starts_with("SOCKET")) seen = dir() + "/qmp.sock answers";
    Result<domain::ComputeVM> adopted =
        StartVM(vm, base_, root_, clock_, {}, {.RunningSeen = seen, .UnitFailed = c.unitFailed});
    peer.Stop();
    ASSERT_TRUE(adopted) << adopted.error().message();
    domain::ComputeVM expected = vm;
    // Taken from the peer's reply. It lies below the 10000 to 60000 that a fresh start chooses
    // from, so it cannot be a newly picked port.
    expected.Status.Port = 2345;
    expected.Status.Phase = "DONE";
    EXPECT_EQ(*adopted, expected);
    EXPECT_EQ(ReadAll(dir() + "/disk.qcow2"), "the guest's data");
    // No cloudinit files appear: adopting a VM does not rebuild its seed.
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{"disk.qcow2", "qmp.sock"}));
    EXPECT_EQ(callNames(), c.calls);
    std::vector<std::string> want;
    if (c.unitFailed) want.push_back("level=INFO msg=\"failed vm unit cleared\" unit=vm-a1");
    want.push_back("level=INFO msg=\"qmp connect\" path=" + dir() + "/qmp.sock");
    want.push_back("level=INFO msg=\"vm adopted\" ownerId=a1 port=2345 seen=\"" + seen + "\"");
    EXPECT_EQ(logs_.Lines(), want);
  }
}

TEST_F(StartVMTest, ARunningVMWhoseForwardCannotBeReadIsLeftAlone) {
  fs::create_directories(dir());
  testsupport::WriteFile(dir() + "/disk.qcow2", "the guest's data");
  const Before running{.RunningSeen = "unit vm-a1 is active"};

  // No socket yet: the unit runs, its QEMU does not answer.
  Result<domain::ComputeVM> started = StartVM(SampleVM(), base_, root_, clock_, {}, running);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "vm a1 runs (unit vm-a1 is active) but cannot be adopted; it is left alone: qmp "
            "connect: dial " +
                dir() + "/qmp.sock: connect: No such file or directory");

  // An answer without the forward.
  QmpPeer peer(dir() + "/qmp.sock", answeringUsernet(R"({"return": "Hub -1 (net0):\r\n"})"));
  ASSERT_TRUE(WaitFor([&] { return peer.Listening(); }));
  started = StartVM(SampleVM(), base_, root_, clock_, {}, running);
  peer.Stop();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "vm a1 runs (unit vm-a1 is active) but cannot be adopted; it is left alone: info "
            "usernet: no forward to port 22");
  // Neither failure leads to a teardown: no systemctl call is made and the disk is unchanged.
  EXPECT_EQ(ReadAll(dir() + "/disk.qcow2"), "the guest's data");
  EXPECT_TRUE(callNames().empty());
}

TEST_F(StartVMTest, AnExistingDiskIsStartedOnAsItIsAndTheSeedRebuilt) {
  // A VM that ran before (its QEMU died, or the host rebooted): its sockets
  // stay and refuse connections, its disk holds the guest's data.
  fs::create_directories(dir() + "/cloudinit");
  MustRun({"qemu-img", "create", "-f", "qcow2", "-F", "qcow2", "-b", base_, dir() + "/disk.qcow2",
           "5G"});
  // Puts 64 KiB of real data into the overlay, so an overlay made afresh would differ from the
  // bytes saved below.
  MustRun({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 64k", dir() + "/disk.qcow2"});
  const std::string before = ReadAll(dir() + "/disk.qcow2");
  testsupport::WriteFile(dir() + "/cloudinit/user-data", "old");
  EXPECT_TRUE(testsupport::StaleSocket(dir() + "/qmp.sock"));
  // Ends the start just after the disk and seed steps, which are what this test looks at, so no
  // peer is needed.
  install({.runStatus = 1, .runOutput = "Failed to connect to bus: No medium found"});
  Result<domain::ComputeVM> started = StartVM(SampleVM(), base_, root_, clock_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "systemd-run: exit status 1 (Failed to connect to bus: No medium found)");
  EXPECT_EQ(ReadAll(dir() + "/disk.qcow2"), before);
  // The old file was the single word "old", so 36 lines show that the seed was written anew while
  // the disk was kept.
  EXPECT_EQ(testsupport::Lines(ReadAll(dir() + "/cloudinit/user-data")).size(), 36u);
  std::vector<std::string> lines = logs_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "level=INFO msg=\"overlay disk reused\" path=" + dir() + "/disk.qcow2");
}

TEST_F(StartVMTest, ADiskThatIsNoImageFailsTheStartAndIsKept) {
  struct Case {
    std::string name = {};
    std::string content = {};
  };
  // The second case is the first 100 bytes of a real qcow2 file: it begins like an image but is
  // cut short, so a look at its opening bytes alone would not be enough to reject it.
  const Case cases[] = {{"foreign", "the guest's data, not an image"},
                        {"truncated", ReadAll(base_).substr(0, 100)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir());
    testsupport::WriteFile(dir() + "/disk.qcow2", c.content);
    fs::remove(tmp_ / "bin/calls");
    Result<domain::ComputeVM> started = StartVM(SampleVM(), base_, root_, clock_);
    ASSERT_FALSE(started);
    // Only the prefix is compared, because the rest is qemu-img's own wording and differs between
    // the two cases.
    EXPECT_TRUE(started.error().message().starts_with("qemu-img info: exit status 1 (qemu-img: "))
        << started.error().message();
    EXPECT_EQ(ReadAll(dir() + "/disk.qcow2"), c.content);
    EXPECT_TRUE(callNames().empty());
  }
}

TEST_F(StartVMTest, SystemdRunFailureKeepsTheDirectoryAndStopsNothing) {
  install({.runStatus = 1, .runOutput = "Failed to connect to bus: No medium found"});
  Result<domain::ComputeVM> started = StartVM(SampleVM(), base_, root_, clock_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "systemd-run: exit status 1 (Failed to connect to bus: No medium found)");
  // The disk and the seed are complete before systemd-run is called, and its failure removes
  // neither.
  EXPECT_EQ(entries(dir()),
            (std::vector<std::string>{"cloudinit", "cloudinit.iso", "cloudinit/meta-data",
                                      "cloudinit/user-data", "disk.qcow2"}));
  // No unit came into being, so there is none to stop or reset.
  EXPECT_EQ(callNames(), (std::vector<std::string>{"systemd-run ..."}));
  std::vector<std::string> lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The start is logged before the outcome of systemd-run is known, so the line is there even
  // though the call failed. Its port varies, hence the prefix.
  EXPECT_TRUE(lines[2].starts_with("level=INFO msg=\"vm start\" ownerId=a1 port=")) << lines[2];
}

TEST_F(StartVMTest, EarlierStepFailuresLeaveWhatWasMadeAndRunNoUnit) {
  struct Case {
    // Runs after the loop has rebuilt the root and just before StartVM, so it can break exactly
    // one step. An empty result asks for the genisoimage prefix check instead of an exact match.
    std::string name = {};
    std::function<std::string()> prepare = {};  // returns the expected error
    std::vector<std::string> left = {};         // entries of the VM directory
  };
  const std::vector<Case> cases = {
      {"vm directory cannot be made",
       [&] {
         // With a regular file as the root, a1 cannot exist, and entries() reports that as an
         // empty list.
         fs::remove_all(root_);
         testsupport::WriteFile(root_, "");
         return "mkdir vm dir: mkdir " + root_ + ": Not a directory";
       },
       {}},
      {"qemu-img fails",
       [&] {
         // The VM directory is made before qemu-img fails, but it stays empty. The loop makes the
         // base again for the next case.
         fs::remove(base_);
         return "qemu-img create: exit status 1 (qemu-img: " + dir() +
                "/disk.qcow2: Could not open '" + base_ +
                "': No such file or directory\nCould not open backing image.)";
       },
       {}},
      {"the seed image fails",
       [&] {
         // A directory already sits at the ISO's path, so genisoimage cannot write its output
         // there. By then the overlay and both seed files exist, which is why they are in the
         // expected list.
         fs::create_directories(dir() + "/cloudinit.iso");
         return "";  // genisoimage's own text, checked by prefix
       },
       {"cloudinit", "cloudinit.iso", "cloudinit/meta-data", "cloudinit/user-data", "disk.qcow2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (!fs::exists(base_)) MustRun({"qemu-img", "create", "-f", "qcow2", base_, "64M"});
    fs::remove(tmp_ / "bin/calls");
    const std::string error = c.prepare();
    Result<domain::ComputeVM> started = StartVM(SampleVM(), base_, root_, clock_);
    ASSERT_FALSE(started);
    if (error.empty()) {
      EXPECT_TRUE(started.error().message().starts_with("genisoimage: exit status 21 ("))
          << started.error().message();
    } else {
      EXPECT_EQ(started.error().message(), error);
    }
    EXPECT_EQ(entries(dir()), c.left);
    EXPECT_TRUE(callNames().empty());
  }
}

TEST_F(StartVMTest, SocketThatNeverAppearsIsTornDownAndTheConsoleLogged) {
  // An earlier boot's console is there; this start's QEMU prints 25 lines
  // before it fails, and only its last 20 are logged.
  fs::create_directories(dir());
  testsupport::WriteFile(dir() + "/console.log", "earlier boot: all went well\r\n");
  std::string console;
  for (int i = 1; i <= 25; ++i) console += "boot line " + std::to_string(i) + "\r\n";
  // waitForPeer stays false and no peer is started, so qmp.sock does not appear.
  install({.console = console});
  Result<domain::ComputeVM> started = StartVM(SampleVM(), base_, root_, clock_);
  ASSERT_FALSE(started);
  const std::string cause =
      "qmp socket not ready: stat " + dir() + "/qmp.sock: No such file or directory";
  EXPECT_EQ(started.error().message(), "vm not running: " + cause);
  // Tries at 0, 200, ..., 3200 ms on the wait's clock: the last one is the
  // first past the 3 s deadline.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(16, 200ms));
  // The unit is gone, the directory with the guest's disk stays.
  EXPECT_TRUE(fs::exists(dir() + "/disk.qcow2"));
  // While no socket is there, each try asks whether the unit still runs.
  std::vector<std::string> calls = {"systemd-run ..."};
  // One more than the 16 sleeps, since the first try comes before any sleep and the last one after
  // the final sleep.
  calls.insert(calls.end(), 17, "systemctl --user is-active vm-a1");
  calls.insert(calls.end(), {"systemctl --user stop vm-a1", "systemctl --user reset-failed vm-a1"});
  EXPECT_EQ(callNames(), calls);
  std::string tail;
  for (int i = 6; i <= 25; ++i) tail += "boot line " + std::to_string(i) + "\\r\\n";
  tail.resize(tail.size() - 4);  // the final line break is not logged
  std::vector<std::string> lines = logs_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "level=WARN msg=\"vm console before teardown\" ownerId=a1 console=\"" + tail +
                          "\""),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "level=ERROR msg=\"vm not reported running via qmp; tearing down for "
                      "retry\" ownerId=a1 err=\"" +
                          cause + "\""),
            lines.end());
  EXPECT_EQ(lines.back(), "level=INFO msg=\"vm stopped via systemd\" unit=vm-a1");
  // The script only appends, so an exact match means that the earlier boot's text was out of
  // console.log before systemd-run ran.
  EXPECT_EQ(ReadAll(dir() + "/console.log"), console);
}

// A QEMU that cannot even allocate its memory ends at once: the start says so
// with what QEMU wrote to its stderr, without waiting out its time-out.
TEST_F(StartVMTest, AQemuThatEndsAtOnceFailsTheStartAtOnceWithItsStderr) {
  // Written directly because install() has no field for stderr.log. The '\'' sequence closes the
  // shell's single quote, adds a literal one and opens it again, which yields 'pc.ram' in the
  // file.
  bin_.Script("systemd-run",
              "printf 'qemu-system-x86_64: cannot set up guest memory '\\''pc.ram'\\'': "
              "Cannot allocate memory\n' > '" +
                  dir() + "/stderr.log'\n");
  // The first argument is --user, so the verb is the second. is-active answers "failed" with
  // status 3, as systemctl does for a unit that is not active; stop and reset-failed succeed.
  bin_.Script("systemctl", "[ \"$2\" = is-active ] && { echo failed; exit 3; }\nexit 0");
  Result<domain::ComputeVM> started =
      StartVM(SampleVM(), base_, root_, clock_, {.StartTimeout = std::chrono::hours(1)});
  ASSERT_FALSE(started);
  const std::string cause =
      "qemu ended: unit vm-a1 is failed: qemu-system-x86_64: cannot set up guest memory "
      "'pc.ram': Cannot allocate memory";
  EXPECT_EQ(started.error().message(), "vm not running: " + cause);
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_EQ(callNames(), (std::vector<std::string>{
                             "systemd-run ...",
                             "systemctl --user is-active vm-a1",
                             "systemctl --user stop vm-a1",
                             "systemctl --user reset-failed vm-a1",
                         }));
  EXPECT_TRUE(fs::exists(dir() + "/disk.qcow2"));
}

TEST_F(StartVMTest, VMThatStaysPausedIsTornDown) {
  install({.waitForPeer = true});
  startPeer("paused");
  Result<domain::ComputeVM> started = StartVM(SampleVM(), base_, root_, clock_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "vm not running: vm status \"paused\"");
  // One query per try, at 0, 200, ..., 3200 ms: a paused VM is given the whole start time-out,
  // because it might still begin to run.
  EXPECT_EQ(CountCommands(*peer_, "query-status"), 17);
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(16, 200ms));
  EXPECT_TRUE(fs::exists(dir() + "/disk.qcow2"));
  std::vector<std::string> calls = callNames();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl --user stop vm-a1"), calls.end());
  std::vector<std::string> lines = logs_.Lines();
  // The error itself contains quotes, so they appear escaped inside the quoted err value.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "level=ERROR msg=\"vm not reported running via qmp; tearing down for "
                      "retry\" ownerId=a1 err=\"vm status \\\"paused\\\"\""),
            lines.end());
}

}  // namespace
}  // namespace compute::qemu
