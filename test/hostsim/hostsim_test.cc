// The service-manager stand-ins must answer as systemd 252 does on the hosts
// the agent runs on; the product's tests rely on that.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "hostsim/sim_env.h"
#include "support/child.h"
#include "support/env.h"
#include "support/files.h"

namespace compute::hostsim {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitFor;

struct Outcome {
  std::string output = {};
  std::string error = {};  // "" on exit status 0
};

// Turns a missing error into "", so that a test can compare `error` with "" for success or with a
// text such as "exit status 5".
Outcome run(std::vector<std::string> argv) {
  base::RunResult r = base::RunProgram(argv);
  return {r.output, r.error ? r.error->message() : ""};
}

// googletest builds a new fixture object for each test, so each one gets its own state directory
// and can reuse the unit name t1 without meeting units of another test.
class HostSimTest : public ::testing::Test {
 protected:
  HostSimTest() : sim_(tmp_.path() + "/systemd") {}

  // Runs before the members are destroyed, so the state directory is still there. The commands
  // live in sessions of their own and many sleep for 600 seconds; without this they would outlive
  // the test.
  void TearDown() override { EXPECT_TRUE(sim_.StopAll()); }

  // systemd-run --user --unit=NAME --property=WorkingDirectory=DIR CMD...
  Outcome start(const std::string& unit, std::vector<std::string> command,
                std::string workDir = "") {
    // An empty workDir means the test's own directory, which is why scripts can write relative
    // names such as `where` and the test finds them under tmp_.
    if (workDir.empty()) workDir = tmp_.path();
    std::vector<std::string> argv = {"systemd-run",
                                     "--user",
                                     "--unit=" + unit,
                                     "--slice=vm.slice",
                                     "--property=Description=QEMU VM " + unit,
                                     "--property=Type=simple",
                                     "--property=WorkingDirectory=" + workDir};
    // No "--" is needed before the command: systemdRun stops reading options at the first word
    // without a leading "-", so later words such as "-c" stay with the command.
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv);
  }

  // Takes the short name, "t1" and not "t1.service". The tests read "" as a unit that is not
  // loaded.
  std::string state(const std::string& unit) { return sim_.UnitState(unit + ".service"); }

  // Must stay declared before sim_: members are initialised in this order and sim_ is built from
  // tmp_.path(). Destruction goes the other way, so sim_ goes first.
  TempDir tmp_;
  Sim sim_;
};

TEST_F(HostSimTest, StartReturnsAtOnceWithTheCommandDetachedInItsDirectory) {
  // The final exec replaces the shell with sleep under the same pid, so the pid on record stays
  // that of the running command.
  Outcome r = start("t1", {"sh", "-c", "echo hello; pwd > where; exec sleep 600"});
  EXPECT_EQ(r.error, "");
  // Only the unit line: the command's output goes to its journal, not to us.
  EXPECT_EQ(r.output, "Running as unit: t1.service\n");
  EXPECT_EQ(state("t1"), "active");
  // systemd-run returns once the shell has been started, not once its lines have run, so the file
  // and the journal have to be waited for.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(tmp_.path() + "/where") == tmp_.path() + "\n"; }));
  EXPECT_TRUE(WaitFor([&] { return sim_.Journal("t1.service") == "hello\n"; }));

  pid_t pid = sim_.Pid("t1.service");
  ASSERT_GT(pid, 0);
  // Its own session and process group.
  EXPECT_EQ(::getpgid(pid), pid);
  // Can be checked without waiting, because the supervisor records the pid only after the child's
  // setsid and exec. stopUnit and killUnit signal the negated pid, which works only if the group
  // id equals the pid.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
}

TEST_F(HostSimTest, SameNameWhileActiveIsRefused) {
  ASSERT_EQ(start("t1", {"sleep", "600"}).error, "");
  Outcome again = start("t1", {"sleep", "600"});
  EXPECT_EQ(again.error, "exit status 1");
  EXPECT_EQ(again.output,
            "Failed to start transient service unit: Unit t1.service was already loaded or has a "
            "fragment file.\n");
}

TEST_F(HostSimTest, StartFailuresUseSystemdTexts) {
  struct Case {
    std::string name = {};
    std::vector<std::string> command = {};
    std::string workDir = {};
    std::string output = {};
  };
  const Case cases[] = {
      {"relative directory",
       {"sleep", "600"},
       "rel/dir",
       "Failed to start transient service unit: WorkingDirectory= expects an absolute path or "
       "'~'\n"},
      {"missing executable",
       {"/usr/bin/nonexistent-binary"},
       "",
       "Failed to find executable /usr/bin/nonexistent-binary: No such file or directory\n"},
      {"missing on PATH",
       {"no-such-program-anywhere"},
       "",
       "Failed to find executable no-such-program-anywhere: No such file or directory\n"},
  };
  // All cases share the name t1. That works because systemdRun gives up on each of them before it
  // creates the unit's directory, so no case leaves a unit that would block the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = start("t1", c.command, c.workDir);
    EXPECT_EQ(r.error, "exit status 1");
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(state("t1"), "");
  }
}

TEST_F(HostSimTest, CommandEndingWithZeroUnloadsTheUnitAtOnce) {
  ASSERT_EQ(start("t1", {"true"}).error, "");
  // The supervisor removes the unit after systemd-run has returned, so the end has to be waited
  // for before the name can be used again.
  ASSERT_TRUE(WaitFor([&] { return state("t1").empty(); }));
  EXPECT_EQ(start("t1", {"sleep", "600"}).error, "");
}

TEST_F(HostSimTest, StopRightAfterACleanEndFindsNoUnit) {
  // The command ends cleanly (as QEMU does after its monitor's quit) just
  // before the stop comes: the manager has unloaded the unit by then, however
  // close the two are.
  ASSERT_EQ(start("t1", {"sleep", "600"}).error, "");
  const pid_t pid = sim_.Pid("t1.service");
  ASSERT_GT(pid, 0);
  // Signals the process directly instead of through systemctl, so no stop is on record. Death by
  // SIGTERM still counts as a clean end, and the unit gets unloaded.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  // Waits only until the process is a zombie or gone; the supervisor may still be settling the
  // unit, which is the moment under test. The state letter stands two places after the last ")":
  // in "123 (sleep) Z" that is at 10 and the Z at 12. The last one is sought because a program
  // name may itself contain ")".
  ASSERT_TRUE(WaitFor([&] {
    const std::string stat = ReadAll(statPath);
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  }));
  // stopUnit sees that the command has ended, waits for the unit to settle and then finds it
  // unloaded, hence status 5 and not 0.
  Outcome stop = run({"systemctl", "--user", "stop", "t1"});
  EXPECT_EQ(stop.error, "exit status 5");
  EXPECT_EQ(stop.output, "Failed to stop t1.service: Unit t1.service not loaded.\n");
}

TEST_F(HostSimTest, FailedUnitKeepsItsNameUntilResetFailed) {
  // Status 3 is not a clean end, so the supervisor writes a result file and keeps the unit's
  // directory. That directory is what blocks the name until reset-failed removes it.
  ASSERT_EQ(start("t1", {"sh", "-c", "exit 3"}).error, "");
  ASSERT_TRUE(WaitFor([&] { return state("t1") == "failed"; }));

  Outcome stop = run({"systemctl", "--user", "stop", "t1"});
  EXPECT_EQ(stop.error, "");
  EXPECT_EQ(stop.output, "");
  EXPECT_EQ(state("t1"), "failed");
  EXPECT_EQ(start("t1", {"sleep", "600"}).error, "exit status 1");

  Outcome reset = run({"systemctl", "--user", "reset-failed", "t1"});
  EXPECT_EQ(reset.error, "");
  EXPECT_EQ(state("t1"), "");
  EXPECT_EQ(start("t1", {"sleep", "600"}).error, "");
}

TEST_F(HostSimTest, ResetFailedLeavesAnActiveUnitAlone) {
  ASSERT_EQ(start("t1", {"sleep", "600"}).error, "");
  EXPECT_EQ(run({"systemctl", "--user", "reset-failed", "t1"}).error, "");
  EXPECT_EQ(state("t1"), "active");
}

TEST_F(HostSimTest, UnknownUnitsFailWithSystemdTextsAndStatuses) {
  struct Case {
    std::string verb = {};
    std::string error = {};
    std::string output = {};
  };
  // The statuses differ by verb: stop of an unknown unit gives 5, the other two give 1.
  const Case cases[] = {
      {"stop", "exit status 5",
       "Failed to stop vm-nope.service: Unit vm-nope.service not loaded.\n"},
      {"kill", "exit status 1",
       "Failed to kill unit vm-nope.service: Unit vm-nope.service not loaded.\n"},
      {"reset-failed", "exit status 1",
       "Failed to reset failed state of unit vm-nope.service: Unit vm-nope.service not "
       "loaded.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    Outcome r = run({"systemctl", "--user", c.verb, "vm-nope"});
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST_F(HostSimTest, StopEndsTheWholeGroupAndWaits) {
  // The background sleep stays in the shell's process group, and exec makes the foreground sleep
  // the unit's main process. One signal to the group should therefore reach both.
  ASSERT_EQ(start("t1", {"sh", "-c", "sleep 600 & echo $! > bg; exec sleep 600"}).error, "");
  // Checks for content rather than existence, since the shell creates the file before echo writes
  // the pid into it.
  ASSERT_TRUE(WaitFor([&] { return !ReadAll(tmp_.path() + "/bg").empty(); }));
  pid_t bg = static_cast<pid_t>(std::atol(ReadAll(tmp_.path() + "/bg").c_str()));
  pid_t cmd = sim_.Pid("t1.service");

  Outcome stop = run({"systemctl", "--user", "stop", "t1.service"});
  EXPECT_EQ(stop.error, "");
  EXPECT_EQ(stop.output, "");
  // The stop returned only after the command ended; SIGTERM is a clean end.
  EXPECT_EQ(state("t1"), "");
  EXPECT_TRUE(ProcessGone(cmd));
  // Only the main process is reaped by the supervisor before the unit settles. The background one
  // gets the same signal but nobody waits for it, so it may vanish slightly later.
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(bg); }));
}

TEST_F(HostSimTest, StopOfCommandFailingOnTermLeavesItFailed) {
  ASSERT_EQ(
      start("t1", {"sh", "-c", "trap 'exit 7' TERM; : > trapped; while :; do sleep 0.05; done"})
          .error,
      "");
  // The file appears after the trap is set. A SIGTERM before that would simply kill the shell,
  // which counts as clean, and the unit would be unloaded instead of failed.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(tmp_.path() + "/trapped"); }));
  // The stop itself succeeds: a unit that ends up failed has settled too. Status 7 is not clean
  // even during a stop, where only 0 and 143 are.
  EXPECT_EQ(run({"systemctl", "--user", "stop", "t1"}).error, "");
  EXPECT_EQ(state("t1"), "failed");
}

// A command that ends cleanly on SIGUSR1 (as a guest powering off) and says
// which signal ended it.
constexpr std::string_view kPowerable =
    "trap 'echo powered off; exit 0' USR1; trap 'echo terminated; exit 0' TERM; : > up; "
    "while :; do sleep 0.05; done";

TEST_F(HostSimTest, StopRunsExecStopFirstThenTermsAfterItsTimeOut) {
  struct Case {
    std::string name;
    std::string stopScript;  // run as ExecStop= in the working directory
    // Also names the case's directory, so each case needs a different value.
    std::string timeout;     // TimeoutStopSec=
    std::string endedBy;     // what the command said as it ended
  };
  const Case cases[] = {
      {"the stop command ends it",
       "echo \"stop for $MAINPID in $(pwd)\" > stopped\nkill -USR1 $MAINPID\n"
       "while kill -0 $MAINPID 2>/dev/null; do sleep 0.05; done\n",
       "30000ms", "powered off"},
      {"the stop command hangs", "echo \"stop for $MAINPID in $(pwd)\" > stopped\nexec sleep 600\n",
       "300ms", "terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_.path() + "/" + c.timeout;
    fs::create_directories(dir);
    const std::string script = dir + "/on-stop";
    testsupport::WriteFile(script, "#!/bin/sh\n" + c.stopScript);
    // The stop command is started with execv, without a shell, so the script must be executable.
    fs::permissions(script, fs::perms::owner_all);
    // ExecStop= is split at spaces, so the script's path must not contain any. The leading "-" is
    // dropped before the program is run, and the extra word checks that arguments are split off
    // from the path.
    Outcome started =
        run({"systemd-run", "--user", "--unit=t1", "--property=WorkingDirectory=" + dir,
             "--property=ExecStop=-" + script + " --an-argument",
             "--property=TimeoutStopSec=" + c.timeout, "sh", "-c", std::string(kPowerable)});
    ASSERT_EQ(started.error, "");
    // `up` is written after both traps are set. Without the wait, SIGUSR1 could kill the shell
    // before it can handle it, and the unit would end as failed.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir + "/up"); }));
    const pid_t pid = sim_.Pid("t1.service");

    Outcome stop = run({"systemctl", "--user", "stop", "t1"});
    EXPECT_EQ(stop.error, "");
    EXPECT_EQ(state("t1"), "");
    EXPECT_EQ(ReadAll(dir + "/stopped"), "stop for " + std::to_string(pid) + " in " + dir + "\n");
    const std::string journal = sim_.Journal("t1.service");
    EXPECT_NE(journal.find(c.endedBy), std::string::npos) << journal;
    // The other word must be missing. In the first case the command is gone before SIGTERM is
    // sent; in the second the script never sends SIGUSR1, is killed after 300 ms, and SIGTERM then
    // ends the command.
    EXPECT_EQ(journal.find(c.endedBy == "powered off" ? "terminated" : "powered off"),
              std::string::npos)
        << journal;
    // Settling a unit leaves its journal, and the next start appends to it. The "powered off" of
    // the first case would make the second one's check fail.
    fs::remove(tmp_.path() + "/systemd/journal/t1.service.log");
  }
}

TEST_F(HostSimTest, ACommandEndingOnItsOwnGetsItsExecStopToo) {
  const std::string script = tmp_.path() + "/on-stop";
  testsupport::WriteFile(script, "#!/bin/sh\necho \"stop for [$MAINPID]\" > stopped\n");
  fs::permissions(script, fs::perms::owner_all);
  // With no stop requested, the supervisor runs the stop command itself and passes no pid, so
  // MAINPID is unset. The brackets in the script make the empty value visible.
  ASSERT_EQ(run({"systemd-run", "--user", "--unit=t1", "--property=WorkingDirectory=" + tmp_.path(),
                 "--property=ExecStop=" + script, "true"})
                .error,
            "");
  EXPECT_TRUE(WaitFor([&] { return state("t1").empty(); }));
  // Needs no wait of its own: the supervisor waits for the stop command before it removes the
  // unit.
  EXPECT_EQ(ReadAll(tmp_.path() + "/stopped"), "stop for []\n");
}

TEST_F(HostSimTest, KillSignalsWithoutWaiting) {
  ASSERT_EQ(start("t1", {"sleep", "600"}).error, "");
  Outcome kill = run({"systemctl", "--user", "kill", "t1"});
  EXPECT_EQ(kill.error, "");
  EXPECT_EQ(kill.output, "");
  // killUnit returns as soon as the signal is sent, SIGTERM by default, so the unit's end has to
  // be awaited here.
  EXPECT_TRUE(WaitFor([&] { return state("t1").empty(); }));
}

TEST_F(HostSimTest, IsActiveReportsTheState) {
  ASSERT_EQ(start("t1", {"sleep", "600"}).error, "");
  ASSERT_EQ(start("t2", {"false"}).error, "");
  ASSERT_TRUE(WaitFor([&] { return state("t2") == "failed"; }));
  EXPECT_EQ(run({"systemctl", "--user", "is-active", "t1"}).output, "active\n");
  Outcome failed = run({"systemctl", "--user", "is-active", "t2"});
  EXPECT_EQ(failed.output, "failed\n");
  EXPECT_EQ(failed.error, "exit status 3");
  // A name that was never started is reported as inactive, not as an error about an unknown unit.
  EXPECT_EQ(run({"systemctl", "--user", "is-active", "t3"}).output, "inactive\n");
}

TEST_F(HostSimTest, WithoutABusBothProgramsFail) {
  // An unset and an empty state variable must be treated alike.
  for (std::optional<std::string> state :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv noState("FAKE_SYSTEMD_STATE", state);
    Outcome r = start("t1", {"sleep", "600"});
    EXPECT_EQ(r.error, "exit status 1");
    EXPECT_EQ(r.output, "Failed to connect to bus: No medium found\n");
  }
  // Any value but the empty one is enough to make connectBus refuse, even where a state directory
  // is given.
  ScopedEnv noBus("FAKE_SYSTEMD_NO_BUS", "1");
  Outcome r = start("t1", {"sleep", "600"});
  EXPECT_EQ(r.error, "exit status 1");
  EXPECT_EQ(r.output, "Failed to connect to bus: No medium found\n");
  Outcome stop = run({"systemctl", "--user", "stop", "t1"});
  EXPECT_EQ(stop.error, "exit status 1");
  EXPECT_EQ(stop.output, "Failed to connect to bus: No medium found\n");
  EXPECT_EQ(state("t1"), "");
}

TEST_F(HostSimTest, ShowEnvironmentPrintsTheManagersVariablesOrNoBus) {
  ScopedEnv home("HOME", "/home/op");
  ScopedEnv lang("LANG", std::nullopt);
  ScopedEnv user("USER", "op");
  Outcome r = run({"systemctl", "--user", "show-environment"});
  EXPECT_EQ(r.error, "");
  // Sorted VAR=value lines; unset variables are left out.
  std::vector<std::string> lines = testsupport::Lines(r.output);
  ASSERT_GE(lines.size(), 3u);
  // HOME comes first in the fixed list of names that systemctl goes through, so setting it makes
  // the first line predictable. The sorted order comes from that list; the lines are not sorted at
  // run time.
  EXPECT_EQ(lines.front(), "HOME=/home/op");
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "USER=op"), lines.end());
  for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("LANG=")) << line;

  ScopedEnv noBus("FAKE_SYSTEMD_NO_BUS", "1");
  Outcome none = run({"systemctl", "--user", "show-environment"});
  EXPECT_EQ(none.error, "exit status 1");
  EXPECT_EQ(none.output, "Failed to connect to bus: No medium found\n");
}

TEST_F(HostSimTest, CommandsRunExactlyAsGiven) {
  // KVM options included: whether the host can use KVM is the caller's choice.
  const std::vector<std::string> argv = {"sh",          "-c",   "exec sleep 600",
                                         "-enable-kvm", "-cpu", "host"};
  // The words after the script become the shell's positional parameters, which the script ignores,
  // so the command runs on any host while its options can still be checked.
  ASSERT_EQ(start("t1", argv).error, "");
  // Compares the recorded argument list word by word, so an option added, dropped or taken by
  // systemd-run for itself would show.
  EXPECT_EQ(sim_.Cmdline("t1.service"), argv);
}

}  // namespace
}  // namespace compute::hostsim
