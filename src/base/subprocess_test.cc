#include "base/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace compute::base {
namespace {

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

TEST(RunProgram, ChildDoesNotInheritIgnoredSigpipe) {
  // `yes` ends by SIGPIPE once head has read enough; an inherited SIG_IGN would
  // make it spin on EPIPE errors instead.
  auto old = ::signal(SIGPIPE, SIG_IGN);  // as the agent runs
  RunResult r = run({"sh", "-c", "yes | head -c 4"});
  ::signal(SIGPIPE, old);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "y\ny\n");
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
}  // namespace compute::base
