#include "agent/health.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace compute::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;

TEST(Health, ReadyOnceBothLoopsHaveEndedAPassWhateverTheirOrder) {
  for (List first : {List::kVMs, List::kAttachments}) {
    const List second = first == List::kVMs ? List::kAttachments : List::kVMs;
    FakeClock clock;
    Health h(10s, clock);
    h.PassStarted(first);
    h.PassStarted(second);
    EXPECT_FALSE(h.PassEnded(first));
    EXPECT_FALSE(h.Ready());
    h.PassStarted(first);  // a second pass of one loop is not the other's first
    EXPECT_FALSE(h.PassEnded(first));
    EXPECT_FALSE(h.Ready());
    EXPECT_TRUE(h.PassEnded(second));  // the one moment to say ready
    EXPECT_TRUE(h.Ready());
    h.PassStarted(second);
    EXPECT_FALSE(h.PassEnded(second));  // said once only
    EXPECT_TRUE(h.Ready());
  }
}

TEST(Health, APassThatRunsLongerThanTheLimitStopsTheKeepAlivesUntilItEnds) {
  FakeClock clock;
  Health h(10s, clock);
  h.PassStarted(List::kVMs);
  h.PassStarted(List::kAttachments);
  h.PassEnded(List::kVMs);
  h.PassEnded(List::kAttachments);
  EXPECT_TRUE(h.Live());

  h.PassStarted(List::kAttachments);
  clock.Advance(10s);
  EXPECT_TRUE(h.Live()) << "exactly at the limit is not over it";
  clock.Advance(1ms);
  EXPECT_FALSE(h.Live()) << "a wedged attachment pass";
  clock.Advance(1h);
  EXPECT_FALSE(h.Live());
  h.PassEnded(List::kAttachments);
  EXPECT_TRUE(h.Live());
}

TEST(Health, AFirstPassThatHangsIsNeitherReadyNorLive) {
  FakeClock clock;
  Health h(5s, clock);
  h.PassStarted(List::kVMs);
  h.PassStarted(List::kAttachments);
  EXPECT_FALSE(h.PassEnded(List::kAttachments));
  clock.Advance(6s);
  EXPECT_FALSE(h.Ready());
  EXPECT_FALSE(h.Live());
}

TEST(Health, WaitingForALongIntervalIsNotHanging) {
  // The sync interval (an hour) is far above the limit: between passes the
  // loops only wait for their tick.
  FakeClock clock;
  Health h(10s, clock);
  for (int pass = 0; pass < 3; ++pass) {
    h.PassStarted(List::kVMs);
    h.PassStarted(List::kAttachments);
    clock.Advance(2s);
    h.PassEnded(List::kVMs);
    h.PassEnded(List::kAttachments);
    for (int minute = 0; minute < 60; ++minute) {
      clock.Advance(1min);
      ASSERT_TRUE(h.Live()) << "pass " << pass << ", minute " << minute;
    }
  }
}

TEST(Health, EachEndedStepOfALongPassCountsAsProgress) {
  FakeClock clock;
  Health h(10s, clock);
  h.PassStarted(List::kVMs);
  for (int start = 0; start < 5; ++start) {
    clock.Advance(8s);  // one VM start after another: the pass runs 40 s
    h.StepEnded(List::kVMs);
    EXPECT_TRUE(h.Live()) << start;
  }
  clock.Advance(11s);
  EXPECT_FALSE(h.Live()) << "no step ended for longer than the limit";
  h.StepEnded(List::kVMs);
  EXPECT_TRUE(h.Live());
  // A step outside a pass (none runs) changes nothing.
  h.PassEnded(List::kVMs);
  h.StepEnded(List::kAttachments);
  clock.Advance(1h);
  EXPECT_TRUE(h.Live());
}

TEST(KeepAliveMessages, ExtendTheStartWhileTheFirstPassesProgressThenOnlyKeepAlive) {
  using Messages = std::vector<std::string>;
  FakeClock clock;
  Health h(60s, clock);
  h.PassStarted(List::kVMs);
  h.PassStarted(List::kAttachments);
  EXPECT_EQ(KeepAliveMessages(h, true, 30s),
            (Messages{"WATCHDOG=1", "EXTEND_TIMEOUT_USEC=30000000"}));
  EXPECT_EQ(KeepAliveMessages(h, false, 30s), (Messages{"EXTEND_TIMEOUT_USEC=30000000"}));
  // A first VM pass that starts one VM after another: each start is progress.
  h.PassEnded(List::kAttachments);
  for (int i = 0; i < 10; ++i) {
    clock.Advance(50s);
    h.StepEnded(List::kVMs);
    EXPECT_EQ(KeepAliveMessages(h, false, 30s), (Messages{"EXTEND_TIMEOUT_USEC=30000000"}));
  }
  // One that hangs gets neither: the manager's time-outs end it.
  clock.Advance(61s);
  EXPECT_EQ(KeepAliveMessages(h, true, 30s), Messages{});
  h.PassEnded(List::kVMs);
  EXPECT_EQ(KeepAliveMessages(h, true, 30s), Messages{"WATCHDOG=1"});
  EXPECT_EQ(KeepAliveMessages(h, false, 30s), Messages{});
}

}  // namespace
}  // namespace compute::agent
