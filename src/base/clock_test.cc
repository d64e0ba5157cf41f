// The real clock's pause that a readable descriptor cuts short.
#include "base/clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "base/fd.h"

namespace compute::base {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
  UniqueFd read;
  UniqueFd write;
};

TEST(RealClockWaitReadable, EndsEarlyWhenTheDescriptorIsReadable) {
  Pipe p;
  ASSERT_EQ(WriteAll(p.write.get(), "x"), 0);
  // Were the pause not cut short, the test would hang for its length.
  EXPECT_TRUE(RealClock().WaitReadable(p.read.get(), 1h));
}

TEST(RealClockWaitReadable, RunsItsCourseWhenNothingComes) {
  Pipe p;
  EXPECT_FALSE(RealClock().WaitReadable(p.read.get(), 1ms));
}

TEST(RealClockWaitReadable, ADescriptorThatIsNotOpenEndsItAtOnce) {
  // The caller's read then says what is wrong.
  Pipe p;
  const int closed = p.read.release();
  ::close(closed);
  EXPECT_TRUE(RealClock().WaitReadable(closed, 1h));
}

}  // namespace
}  // namespace compute::base
