#include "base/subprocess.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/env.h"
#include "support/fake_bin.h"
#include "support/files.h"

namespace compute::base {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBin;
using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// The processes of group pgid that have not ended (zombies count as ended:
// an orphan waits for PID 1 to reap it).
std::vector<pid_t> liveMembers(pid_t pgid) {
  std::vector<pid_t> live;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return live;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') live.push_back(pid);
  }
  ::closedir(proc);
  return live;
}

pid_t pidIn(const std::string& path) {
  const std::string text = ReadAll(path);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

RunResult run(std::vector<std::string> argv, std::string_view input = {}) {
  return RunProgram(argv, input);
}

TEST(RunProgram, CapturesStdoutAndStderrTogetherInOrder) {
  RunResult r = run({"sh", "-c", "echo one; echo two >&2; echo three"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(RunProgram, FeedsStandardInput) {
  RunResult r = run({"cat"}, "quit\n");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "quit\n");
  // No input: the child sees end of file at once instead of waiting.
  r = run({"cat"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "");
}

TEST(RunProgram, PassesArgumentsUnchangedWithoutAShell) {
  RunResult r = run({"printf", "%s|", "a b", "$HOME", "'q'", ";echo x"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "a b|$HOME|'q'|;echo x|");
}

TEST(RunProgram, ReportsExitStatusSignalAndMissingProgram) {
  RunResult r = run({"sh", "-c", "echo out; exit 3"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 3");
  EXPECT_EQ(r.output, "out\n");

  r = run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "signal: terminated");

  r = run({"false"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 1");

  r = run({"no-such-program-here"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exec: \"no-such-program-here\": No such file or directory");
}

TEST(RunProgram, ChildrenNeverGetTheServiceManagersVariables) {
  testsupport::ScopedEnv notify("NOTIFY_SOCKET", "/run/user/1000/systemd/notify");
  testsupport::ScopedEnv usec("WATCHDOG_USEC", "900000000");
  testsupport::ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid()));
  testsupport::ScopedEnv kept("COMPUTE_TEST_KEPT", "yes");
  RunResult r =
      run({"sh", "-c", "env | grep -E '^(NOTIFY_SOCKET|WATCHDOG_|COMPUTE_TEST_KEPT)' | sort"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "COMPUTE_TEST_KEPT=yes\n");
}

TEST(RunProgram, ChildDoesNotInheritIgnoredSigpipe) {
  // `yes` ends by SIGPIPE once head has read enough; an inherited SIG_IGN would
  // make it spin on EPIPE errors instead.
  auto old = ::signal(SIGPIPE, SIG_IGN);  // as the agent runs
  RunResult r = run({"sh", "-c", "yes | head -c 4"});
  ::signal(SIGPIPE, old);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "y\ny\n");
}

TEST(RunProgram, RunsTheChildInAProcessGroupOfItsOwn) {
  // Fields 1 and 5 of /proc/<pid>/stat are the pid and the process group.
  RunResult r = run({"sh", "-c", "cat /proc/$$/stat"});
  ASSERT_FALSE(r.error) << r.error->message();
  long pid = 0, pgid = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "%ld (sh) %*c %*d %ld", &pid, &pgid), 2) << r.output;
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

// Children that never end on their own; each leaves its pid, the group's id,
// in ${dir}/pid first.
TEST(RunProgram, EndsAChildAndItsWholeGroupWhenTheLimitPasses) {
  struct Case {
    std::string name = {};
    std::string body = {};
  };
  const Case cases[] = {
      {"hangs", "echo $$ > \"$1/pid\"; echo started; while :; do sleep 1; done"},
      // The grandchild holds the output pipe while the child waits for it.
      {"forks-and-waits", "echo $$ > \"$1/pid\"; sleep 100000 & echo started; wait"},
      // The child is done at once; its grandchild keeps the output open.
      {"forks-and-exits", "echo $$ > \"$1/pid\"; sleep 100000 & echo started; exit 0"},
      // The grandchild ignores SIGTERM and has let go of the output: the
      // child ends at SIGTERM, the grandchild only at SIGKILL.
      {"leaves-a-stubborn-grandchild",
       "echo $$ > \"$1/pid\"; (trap '' TERM; exec sleep 100000 >/dev/null 2>&1) & echo started; "
       "while :; do sleep 1; done"},
      // SIGTERM is ignored by all of them: only SIGKILL ends them.
      {"ignores-term",
       "trap '' TERM; echo $$ > \"$1/pid\"; sleep 100000 & echo started; while :; do sleep 1; "
       "done"},
  };
  TempDir tmp;
  FakeBin bin(tmp / "bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bin.Script(c.name, c.body);
    const std::vector<std::string> argv = {c.name, tmp.path()};
    RunResult r = RunProgram(argv, {}, 300ms);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "timed out after 300ms");
    EXPECT_EQ(r.error->code(), ETIMEDOUT);
    EXPECT_EQ(ChildError(c.name, r).error().message(),
              c.name + ": timed out after 300ms (started)");

    const pid_t pgid = pidIn(tmp / "pid");
    ASSERT_GT(pgid, 0);
    // The child itself has been reaped.
    EXPECT_EQ(::kill(pgid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // Its descendants were killed; an orphan may stay a zombie for a while.
    EXPECT_TRUE(WaitFor([&] { return liveMembers(pgid).empty(); }, 30s))
        << liveMembers(pgid).size() << " processes of the group still run";
    std::remove((tmp / "pid").c_str());
  }
}

TEST(RunProgram, ARunWithinTheLimitIsUntouched) {
  // The limit only bounds: a child that ends in time gives its own outcome.
  const std::vector<std::string> argv = {"sh", "-c", "echo done; exit 4"};
  RunResult r = RunProgram(argv, {}, 60s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 4");
  EXPECT_EQ(r.output, "done\n");
}

TEST(TimeLimit, EachHostProgramHasItsOwnAndOthersTheDefault) {
  struct Case {
    std::string_view program = {};
    std::chrono::milliseconds limit = {};
  };
  const Case cases[] = {
      {"systemd-run", 120s},   {"systemctl", 120s},       {"qemu-img", 60s},
      {"genisoimage", 60s},    {"openssl", 30s},          {"socat", 30s},
      {"/usr/bin/socat", 30s}, {"sh", kDefaultTimeLimit}, {"", kDefaultTimeLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(TimeLimit(c.program), c.limit);
  }
}

TEST(TimeLimit, ScopedLimitReplacesAProgramsLimitWhileItLives) {
  {
    ScopedTimeLimit outer("socat", 2s);
    EXPECT_EQ(TimeLimit("socat"), 2s);
    {
      ScopedTimeLimit inner("socat", 500ms);
      EXPECT_EQ(TimeLimit("socat"), 500ms);
      EXPECT_EQ(TimeLimit("systemctl"), 120s);
    }
    EXPECT_EQ(TimeLimit("socat"), 2s);
  }
  EXPECT_EQ(TimeLimit("socat"), 30s);

  // RunProgram without a limit takes the program's.
  TempDir tmp;
  FakeBin bin(tmp / "bin");
  bin.Script("socat", "while :; do sleep 1; done");
  ScopedTimeLimit shortLimit("socat", 200ms);
  const std::vector<std::string> argv = {"socat", "-", "UNIX-CONNECT:x"};
  RunResult r = RunProgram(argv, "quit\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "timed out after 200ms");
}

TEST(ChildError, IsPrefixRunErrorAndTrimmedOutput) {
  RunResult r = run({"sh", "-c", "printf '  \\n qemu-img: bad base \\n\\n'; exit 1"});
  EXPECT_EQ(ChildError("qemu-img create", r).error().message(),
            "qemu-img create: exit status 1 (qemu-img: bad base)");
  r = run({"false"});
  EXPECT_EQ(ChildError("socat", r).error().message(), "socat: exit status 1 ()");
}

TEST(TrimSpace, TrimsBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\nx y\n "), "x y");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
TEST(FindOnPath, SearchesLikeExecvp) {
  TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  WriteFile(tmp / "a/tool", "");  // not executable: skipped
  WriteFile(tmp / "b/tool", "#!/bin/sh\n");
  fs::permissions(tmp / "b/tool", fs::perms::owner_all);
  fs::create_directories(tmp / "a/dir/x");
  {
    ScopedEnv path("PATH", tmp / "a" + ":" + tmp / "b");
    EXPECT_EQ(FindOnPath("tool"), tmp / "b/tool");
    EXPECT_EQ(FindOnPath("dir"), "");  // a directory is no program
    EXPECT_EQ(FindOnPath("missing"), "");
    EXPECT_EQ(FindOnPath(tmp / "b/tool"), tmp / "b/tool");  // a path is not looked up
  }
  ScopedEnv path("PATH", "");
  EXPECT_EQ(FindOnPath("tool"), "");
}

}  // namespace compute::base
