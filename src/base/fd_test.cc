/*
 * Runs the descriptor helpers against real kernel objects, a pipe and a connected socket pair.
 * WriteAll and SendAvailable hand back 0 or an errno value, and SendAvailable also advances the
 * view it is given, so the tests look at both the result and what remains in the view.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace compute::base {
namespace {

// A connected pair of non-blocking stream sockets.
struct Pair {
  UniqueFd ours, theirs;
  Pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ours = UniqueFd(fds[0]);
    theirs = UniqueFd(fds[1]);
  }
};

TEST(WriteAll, WritesEverythingToAPipe) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  EXPECT_EQ(WriteAll(out.get(), "hello"), 0);
  char buf[8] = {};
  EXPECT_EQ(::read(in.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
}

TEST(SendAvailable, SendsUntilTheSocketIsFullAndKeepsTheRest) {
  Pair p;
  std::string_view small = "line\n";
  EXPECT_EQ(SendAvailable(p.ours.get(), small), 0);
  EXPECT_TRUE(small.empty());

  // Far more than a socket buffer holds.
  const std::string big(64 << 20, 'x');
  std::string_view rest = big;
  // Nobody reads from theirs, so the 64 MiB cannot all go out: rest must end up shorter than big
  // but not empty.
  const int err = SendAvailable(p.ours.get(), rest);
  EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;
  EXPECT_FALSE(rest.empty());
  EXPECT_LT(rest.size(), big.size());
}

TEST(SendAvailable, APeerThatIsGoneIsEPIPEAndNoSignal) {
  Pair p;
  // With the peer closed, a raised SIGPIPE would by default kill the test process.
  p.theirs.reset();
  std::string_view data = "x";
  EXPECT_EQ(SendAvailable(p.ours.get(), data), EPIPE);
  EXPECT_EQ(data, "x");
}

}  // namespace
}  // namespace compute::base
