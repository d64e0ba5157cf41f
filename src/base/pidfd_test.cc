/*
 * Checks that a wait on a process ends by exit, deadline or cancellation, and that a kick or
 * cancellation wakes whoever waits on it. Where a second thread fires the event, it may land
 * before or during the wait, and the result must be the same. Those waits get a one-hour deadline,
 * so a lost wake-up cannot pass as a quick time-out.
 */
#include "base/pidfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace compute::base {
namespace {

using namespace std::chrono_literals;

// A child that waits for a byte on a pipe, then ends: the test says when.
class Child {
 public:
  Child() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The read returns 0 once the parent's write end closes; _exit then skips the exit handlers
    // and buffered output copied from the test process.
    if (pid_ == 0) {
      ::close(pipe_[1]);  // else its own copy would keep the pipe open
      char c;
      (void)!::read(pipe_[0], &c, 1);
      ::_exit(0);
    }
    ::close(pipe_[0]);
  }
  ~Child() {
    // End must come first: with the child still blocked in its read, waitpid would never return.
    End();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  void End() {
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    // A second call, such as the destructor's, then closes nothing, rather than a descriptor
    // number reused since.
    pipe_[1] = -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(WaitProcessEnd, EndsWithTheProcessTheDeadlineOrTheCancellation) {
  {
    Child child;
    ASSERT_GT(child.Pid(), 0);
    UniqueFd fd = OpenPidFd(child.Pid());
    ASSERT_TRUE(fd);
    EXPECT_EQ(WaitProcessEnd(fd.get(), std::chrono::steady_clock::now() + 10ms, nullptr),
              ProcessWait::kTimedOut);
    Cancellation cancel;
    std::thread ender([&] { child.End(); });
    EXPECT_EQ(WaitProcessEnd(fd.get(), std::chrono::steady_clock::now() + 1h, &cancel),
              ProcessWait::kEnded);
    // Joined before child goes out of scope, as its destructor calls End on the same pipe_ without
    // a lock.
    ender.join();
  }
  {
    Child child;
    UniqueFd fd = OpenPidFd(child.Pid());
    ASSERT_TRUE(fd);
    Cancellation cancel;
    std::thread canceller([&] { cancel.Cancel(); });
    EXPECT_EQ(WaitProcessEnd(fd.get(), std::chrono::steady_clock::now() + 1h, &cancel),
              ProcessWait::kCancelled);
    canceller.join();
    // Cancelled before the wait: it ends at once as well.
    EXPECT_EQ(WaitProcessEnd(fd.get(), std::chrono::steady_clock::now() + 1h, &cancel),
              ProcessWait::kCancelled);
  }
}

TEST(Kick, ARaiseWakesTheSleepAndIsTakenOnce) {
  Kick kick;
  EXPECT_FALSE(kick.Take());
  // Taken before the raise, so the raise must reach a sleeper already handed out.
  std::shared_ptr<const Cancellation> sleeper = kick.Sleeper();
  std::thread raiser([&] { kick.Raise(); });
  EXPECT_TRUE(sleeper->WaitUntil(std::chrono::steady_clock::now() + 1h));
  raiser.join();
  EXPECT_TRUE(kick.Take());
  EXPECT_FALSE(kick.Take());
  // A raise between two sleeps is kept for the next one.
  EXPECT_FALSE(kick.Sleeper()->Cancelled());
  kick.Raise();
  EXPECT_TRUE(kick.Sleeper()->Cancelled());
  EXPECT_TRUE(kick.Take());
  EXPECT_FALSE(kick.Sleeper()->Cancelled());
}

TEST(Cancellation, ItsDescriptorPollsReadableOnceCancelled) {
  Cancellation before;
  before.Cancel();
  Cancellation after;
  const int fd = after.Fd();
  ASSERT_GE(fd, 0);
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  after.Cancel();
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  // Here the descriptor is asked for only after the cancel; both orders must poll readable.
  pollfd q{.fd = before.Fd(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&q, 1, 0), 1);
}

}  // namespace
}  // namespace compute::base
