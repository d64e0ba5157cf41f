#include "agent/restarts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/sample_vm.h"

namespace compute::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::VMRecord;

// The plan of a pass that found the owner's QEMU gone.
reconcile::VMPlan deadPlan(const std::string& owner) {
  reconcile::VMPlan plan;
  plan.Dead.push_back({.VM = VMRecord("id-" + owner, owner), .Seen = "it has no qmp socket"});
  plan.Starts.push_back(
      {.Kind = reconcile::StartKind::kRestart, .VM = VMRecord("id-" + owner, owner)});
  return plan;
}

reconcile::VMPlan startPlan(const std::string& owner) {
  reconcile::VMPlan plan;
  plan.Starts.push_back({.VM = VMRecord("id-" + owner, owner)});
  return plan;
}

// Each death soon after a start doubles the wait before the next start, up
// to the cap; a death after a long life starts again at once and afresh.
TEST(RestartBackoff, ShortLivesDoubleTheWaitUpToTheCapAndALongLifeResetsIt) {
  testsupport::LogCapture log;
  FakeClock clock;
  RestartBackoff restarts(5s, clock);
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 5; ++i) {
    restarts.Started("web");
    clock.Advance(2s);  // dies two seconds after its start
    reconcile::VMPlan plan = deadPlan("web");
    restarts.Apply(plan);
    EXPECT_TRUE(plan.Starts.empty());  // it waits
    ASSERT_TRUE(restarts.NextEnd().has_value());
    waits.push_back(std::chrono::ceil<std::chrono::seconds>(*restarts.NextEnd() - clock.Now()));
    EXPECT_EQ(restarts.Waiting().size(), 1u);
    // A pass before the wait has ended does not start it either.
    plan = startPlan("web");
    restarts.Apply(plan);
    EXPECT_TRUE(plan.Starts.empty());
    clock.Advance(waits.back());
    plan = startPlan("web");
    restarts.Apply(plan);
    EXPECT_EQ(plan.Starts.size(), 1u);
    EXPECT_TRUE(restarts.Waiting().empty());
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 5s, 5s}));
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2],
            "level=WARN msg=\"vm keeps dying; its start waits\" ownerId=web lived=2s "
            "shortLives=3 wait=4s");

  // Up for long enough: its death starts it again at once, and the next short
  // life waits the first wait again.
  restarts.Started("web");
  clock.Advance(RestartBackoff::kShortLife);
  reconcile::VMPlan plan = deadPlan("web");
  restarts.Apply(plan);
  EXPECT_EQ(plan.Starts.size(), 1u);
  restarts.Started("web");
  clock.Advance(1s);
  plan = deadPlan("web");
  restarts.Apply(plan);
  EXPECT_TRUE(plan.Starts.empty());
  EXPECT_EQ(*restarts.NextEnd() - clock.Now(), 1s);
}

// A QEMU this run never started (an agent started anew found it dead), and
// any death with the key at 0, is started again at once; other owners never
// wait for one that does.
TEST(RestartBackoff, UnknownLivesAndAZeroCapStartAgainAtOnce) {
  testsupport::LogCapture log;
  FakeClock clock;
  RestartBackoff restarts(5s, clock);
  reconcile::VMPlan plan = deadPlan("web");
  restarts.Apply(plan);
  EXPECT_EQ(plan.Starts.size(), 1u);

  RestartBackoff off(0s, clock);
  off.Started("web");
  clock.Advance(1s);
  plan = deadPlan("web");
  off.Apply(plan);
  EXPECT_EQ(plan.Starts.size(), 1u);
  EXPECT_TRUE(off.Waiting().empty());

  restarts.Started("web");
  clock.Advance(1s);
  plan = deadPlan("web");
  plan.Starts.push_back({.VM = VMRecord("id-db", "db")});
  restarts.Apply(plan);
  ASSERT_EQ(plan.Starts.size(), 1u);
  EXPECT_EQ(plan.Starts[0].VM.OwnerID, "db");
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
}  // namespace compute::agent
