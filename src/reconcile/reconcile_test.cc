/*
 * Checks what the planner decides and what carrying a plan out does to store, runner and log,
 * using fakes that note their calls as text. A pass runs the same way in both helpers: load the
 * held records, plan them against the desired ones and a hand-written view of the host, carry the
 * plan out, return the held list. The tests then compare call texts, log lines and records in
 * exact order, so a change in the order of steps or in a log wording shows up here. VMLoop keeps
 * its planner and held list between passes, which the tests about repeated passes depend on;
 * vmPass starts from a new one. A small runner with a mutex and condition variable shows which
 * steps really overlap in time.
 */
#include "reconcile/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "support/env.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/sample_vm.h"

namespace compute::reconcile {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;
using std::chrono::system_clock;
using testsupport::LogCapture;

// The first argument becomes Status.ID, which records are matched by, and the second OwnerID,
// which the fakes print in their calls. Both are plain strings, so swapping them still compiles.
ComputeVM vm(std::string id, std::string owner) {
  return testsupport::VMRecord(std::move(id), std::move(owner));
}
// Takes Status.ID, then the VM, then the disk. The fake runner prints the last two, as in "attach
// web-1 disk-7", while the store and the log lines name the first.
ComputeAttachment att(std::string id, std::string vmID, std::string diskID) {
  return testsupport::AttachmentRecord(std::move(id), std::move(vmID), std::move(diskID));
}

using testsupport::FakeAttachmentRunner;
using testsupport::FakeAttachmentStore;
using testsupport::FakeVMRunner;
using testsupport::FakeVMStore;
using testsupport::Loaded;

// The VM passes of one loop, as the agent makes them: the held list and the
// planner kept from pass to pass.
struct VMLoop {
  // Without restartDead the planner trusts the held VMs, whatever the view says of them.
  explicit VMLoop(bool restartDead = true) : planner(restartDead) {}
  std::vector<ComputeVM> Pass(const std::vector<ComputeVM>& desired, VMStore& store,
                              VMRunner& runner, const host::VMView& view = {},
                              const VMSteps& steps = {}) {
    // Whether the load went through has to reach CarryOut: after a failed read it loads again at
    // the end even when no step wrote anything.
    const bool read = store.Load(held);
    // The plan is complete before CarryOut begins, and it holds its own copies of the records.
    // CarryOut can therefore overwrite held while it still walks the plan.
    CarryOut(planner.Plan(desired, held, view), store, runner, held, read, steps);
    // Returns a copy, so a test can keep the result of one pass while the loop goes on to the next
    // with its own list.
    return held;
  }
  std::vector<ComputeVM> held;
  // Remembers the ID sets and the refused duplicates of the last plan. A test about something
  // being said only once has to use one VMLoop for all its passes.
  VMPlanner planner;
};

// The first pass of a loop: the held records, the plan, the steps.
std::vector<ComputeVM> vmPass(const std::vector<ComputeVM>& desired, VMStore& store,
                              VMRunner& runner, const host::VMView& view = {},
                              bool restartDead = true, const StepDone& done = {}) {
  // The temporary loop dies with the call, so two vmPass calls share nothing but the store and the
  // runner. What the second pass knows of the first is what the store holds.
  return VMLoop(restartDead).Pass(desired, store, runner, view, {.done = done});
}

// An attachment pass; vmsHeld, when given, names the VMs the VM loop holds.
std::vector<ComputeAttachment> attachmentPass(
    const std::vector<ComputeAttachment>& desired, AttachmentStore& store, AttachmentRunner& runner,
    const DiskSteps& steps, const host::DiskView& view = {},
    const std::optional<std::set<std::string>>& vmsHeld = std::nullopt) {
  std::vector<ComputeAttachment> held;
  const bool read = store.Load(held);
  VMHeld isHeld;
  // When vmsHeld is not given, isHeld stays an empty function, and the planner takes the path on
  // which no disk is held back. The lambda refers to the caller's set, which outlives the plan
  // made from it on the next line.
  if (vmsHeld) isHeld = [&](const std::string& vmID) { return vmsHeld->contains(vmID); };
  CarryOut(PlanAttachments(desired, held, view, isHeld), store, runner, held, read, steps);
  return held;
}

// A look that found no QEMU, with the reason in Seen. That text reaches the log as seen="..." when
// the VM is started again.
host::Life dead(std::string seen) {
  return {.Running = false, .By = host::Evidence::kSocketTable, .Seen = std::move(seen)};
}
const host::Life kRunning{.Running = true};

using ZoneGuard = testsupport::ScopedTZ;

// The cast drops whatever the clock's own tick cannot hold, cutting toward zero. The -1 case of
// the FormatUpdatedAt test therefore needs a system_clock that counts nanoseconds: in
// microseconds, -1 ns would become 0 and the expected 1969 date would not come out.
system_clock::time_point at(int64_t nanosSinceEpoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::nanoseconds(nanosSinceEpoch)));
}

// 2025-01-31T14:05:09Z
constexpr int64_t kStampSeconds = 1738332309;

// The plan line is logged even when there is nothing to do. One load is enough, because the read
// went through and no step wrote to the store.
TEST(VMPass, EmptyListsLogAZeroPlanAndOnlyLoad) {
  LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  std::vector<ComputeVM> got = vmPass({}, store, runner);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load"}));
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"level=INFO msg=\"vm reconcile plan\" create=0 delete=0"}));
}

// Records are matched by Status.ID alone, so a changed spec under the same ID is no reason for a
// step. The stored record keeps 512 MB and its old name, and the desired values are not copied
// into it.
TEST(VMPass, StoredVMIsLeftAloneEvenWhenItsSpecDiffers) {
  LogCapture log;
  FakeVMStore store;
  ComputeVM stored = vm("id-1", "web");
  stored.Spec.MemoryMb = 512;
  store.records = {stored};
  ComputeVM desired = stored;
  desired.Spec.MemoryMb = 4096;
  desired.Spec.Name = "renamed";
  FakeVMRunner runner;
  std::vector<ComputeVM> got = vmPass({desired}, store, runner);
  EXPECT_EQ(got, (std::vector<ComputeVM>{stored}));
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load"}));
}

// The port 2200 and the phase DONE are not in the desired record; they come back from the runner,
// and the whole returned record is stored. The second load follows from the add: after a write,
// held is taken from the store again.
TEST(VMPass, StartedVMIsStoredAsTheRunnerReturnedIt) {
  LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  std::vector<ComputeVM> got = vmPass({vm("id-1", "web")}, store, runner);
  ComputeVM want = vm("id-1", "web");
  want.Status.Port = 2200;
  want.Status.Phase = "DONE";
  EXPECT_EQ(got, (std::vector<ComputeVM>{want}));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "add web", "load"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"vm reconcile plan\" create=1 delete=0",
                             "level=INFO msg=\"vm created\" ownerId=web",
                         }));
}

// A failed start leaves no record, so the VM is still missing at the next pass and would be
// planned again. It stops neither the later starts nor the pass, and create=2 counts what was
// planned, not what went through.
TEST(VMPass, FailedStartIsLoggedNotStoredAndTheNextOneGoesOn) {
  LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  runner.failFor = {"bad"};
  std::vector<ComputeVM> got = vmPass({vm("id-1", "bad"), vm("id-2", "good")}, store, runner);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].OwnerID, "good");
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start bad", "start good"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"vm reconcile plan\" create=2 delete=0",
                             "level=ERROR msg=\"vm start failed\" ownerId=bad "
                             "err=\"qemu exited early\"",
                             "level=INFO msg=\"vm created\" ownerId=good",
                         }));
}

// The kept VM comes first in the result because the store starts as o1, k, o2, the adds append n1
// and n2, and the deletes then take out o1 and o2, which leaves k, n1, n2.
TEST(VMPass, CreatesComeBeforeDeletesInPlanOrder) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("old-1", "o1"), vm("keep", "k"), vm("old-2", "o2")};
  FakeVMRunner runner;
  std::vector<ComputeVM> got =
      vmPass({vm("new-1", "n1"), vm("keep", "k"), vm("new-2", "n2")}, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start n1", "start n2", "stop o1", "stop o2"}));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "add n1", "add n2", "delete o1",
                                                   "delete o2", "load"}));
  std::vector<std::string> owners;
  for (const ComputeVM& v : got) owners.push_back(v.OwnerID);
  EXPECT_EQ(owners, (std::vector<std::string>{"k", "n1", "n2"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"vm reconcile plan\" create=2 delete=2",
                             "level=INFO msg=\"vm created\" ownerId=n1",
                             "level=INFO msg=\"vm created\" ownerId=n2",
                             "level=INFO msg=\"vm deleted\" ownerId=o1",
                             "level=INFO msg=\"vm deleted\" ownerId=o2",
                         }));
}

// Two records with one ID but different owners are separate VMs here: both desired ones start and
// both held ones stop. Only an owner listed twice leads to a refusal, not an ID listed twice.
TEST(VMPass, DuplicatesAreNotMerged) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("gone", "a"), vm("gone", "b")};
  FakeVMRunner runner;
  vmPass({vm("dup", "x"), vm("dup", "y")}, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start x", "start y", "stop a", "stop b"}));
  EXPECT_EQ(log.Lines().front(), "level=INFO msg=\"vm reconcile plan\" create=2 delete=2");
}

// Nothing folds case: the held ABC does not stand for the desired abc, so one is stopped and the
// other started. Their owners differ, so the start need not wait for the stop and comes first as
// usual.
TEST(VMPass, IDsCompareByteForByteAndEmptyIsAnID) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("", "blank"), vm("ABC", "upper")};
  FakeVMRunner runner;
  vmPass({vm("", "blank"), vm("abc", "lower")}, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start lower", "stop upper"}));
}

// A VM listed anew under another ID is the owner's next VM: the old one is
// stopped first, and the new one starts once the stop has ended, never
// adopting the QEMU that the stop then ends.
TEST(VMPass, TheStartOfAnOwnersNewVMWaitsForTheStopOfItsOldOne) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("old-id", "web")};
  FakeVMRunner runner;
  std::vector<ComputeVM> got = vmPass({vm("new-id", "web")}, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"stop web"}));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "delete web", "load"}));
  EXPECT_TRUE(got.empty());
  // A waiting start is left out of create, which is why the plan line says 0 although one desired
  // VM is missing. The wait gets its own line, after the plan and before the stop's outcome.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"vm reconcile plan\" create=0 delete=1",
                             "level=INFO msg=\"vm start waits for its owner's stop\" "
                             "ownerId=web id=new-id",
                             "level=INFO msg=\"vm deleted\" ownerId=web",
                         }));

  // The next pass starts it.
  runner.calls.clear();
  // Nothing carries the waiting start over from the last pass, whose planner is gone. This pass
  // starts the VM simply because the old record has left the store, so neither a held record nor a
  // stop stands in its way.
  got = vmPass({vm("new-id", "web")}, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start web"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status.ID, "new-id");
}

// A held VM whose QEMU has no listener while its unit is still active: the
// manager has not settled the ended QEMU's unit; it is settled, not adopted.
TEST(VMPlanner, ARestartWhoseUnitIsStillActiveSettlesItInsteadOfAdopting) {
  const std::vector<ComputeVM> held = {vm("1", "web")};
  host::VMView view;
  // Held and ToStart answer for the same owner: Held is what decides that the VM is dead, and
  // ToStart is what its new start is told about the host.
  view.Held["web"] = {.Running = false, .Seen = "its qmp socket has no listener"};
  view.ToStart["web"] = {
      .Running = true, .By = host::Evidence::kUnit, .Seen = "unit vm-web is active"};
  VMPlan plan = VMPlanner().Plan({vm("1", "web")}, held, view);
  ASSERT_EQ(plan.Starts.size(), 1u);
  EXPECT_EQ(plan.Starts[0].Kind, StartKind::kRestart);
  // The look reported Running by kUnit, yet the plan passes on Running as false with UnitLingers
  // set. Handing the look on unchanged would tell the runner to take over a QEMU whose socket
  // nobody listens on.
  EXPECT_FALSE(plan.Starts[0].Seen.Running);
  EXPECT_TRUE(plan.Starts[0].Seen.UnitLingers);
  // One that answers on its socket runs: it is taken over as it is.
  view.ToStart["web"] = {.Running = true, .By = host::Evidence::kConnect, .Seen = "it answers"};
  plan = VMPlanner().Plan({vm("1", "web")}, held, view);
  ASSERT_EQ(plan.Starts.size(), 1u);
  // Evidence by kConnect outweighs the dead look in Held: something answers, so Running is passed
  // on unchanged and no unit has to be settled.
  EXPECT_TRUE(plan.Starts[0].Seen.Running);
  EXPECT_FALSE(plan.Starts[0].Seen.UnitLingers);
}

// Owners whose stop runs beside the passes stay as they are: not stopped
// again, not found dead, not started even when listed again.
TEST(VMPlanner, AnOwnerThatIsGoingIsLeftAloneUntilItsStopHasEnded) {
  const std::vector<ComputeVM> held = {vm("1", "web"), vm("2", "db")};
  host::VMView view;
  view.Held["web"] = {.Running = false, .Seen = "its qmp socket has no listener"};
  view.Held["db"] = {.Running = false, .Seen = "its qmp socket has no listener"};
  VMPlanner planner;
  const Going going = {"web", "db"};
  // web listed again under its own ID, db under a new one.
  VMPlan plan = planner.Plan({vm("1", "web"), vm("9", "db")}, held, view, going);
  // Without going, the view would make both VMs dead, since neither has a listener. Their QEMUs
  // are expected to vanish while the stops run, so that must not lead to a restart.
  EXPECT_TRUE(plan.Dead.empty());
  EXPECT_TRUE(plan.Stops.empty());
  EXPECT_TRUE(plan.Starts.empty());
  // Only db waits. Its desired ID 9 is not held while its owner is still being stopped; web is
  // desired under ID 1, which is still held, so for the planner nothing is missing.
  ASSERT_EQ(plan.AfterStop.size(), 1u);
  EXPECT_EQ(plan.AfterStop[0].Status.ID, "9");
  // Dropped while going: no second stop.
  plan = planner.Plan({}, held, view, going);
  EXPECT_TRUE(plan.Stops.empty());
}

// With stops beside the passes, a stop is only begun: the record stays until
// its end is taken, which says "vm deleted".
TEST(VMPass, StopsBesideThePassesKeepTheRecordUntilTheirEndIsTaken) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("1", "web"), vm("2", "db")};
  FakeVMRunner runner;
  std::vector<ComputeVM> begun;
  std::vector<bool> steps;
  // No done is given to this pass, so the steps vector gets only what StopsEnded reports. The two
  // records left in got show that beginning a stop writes nothing to the store.
  std::vector<ComputeVM> got =
      VMLoop().Pass({vm("2", "db")}, store, runner, {},
                    {.beside = [&](const ComputeVM& v) { begun.push_back(v); }});
  EXPECT_TRUE(runner.calls.empty());
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0].OwnerID, "web");
  EXPECT_EQ(got.size(), 2u);
  // The stop is reported as failed on purpose: the record goes and "vm deleted" is logged all the
  // same, and only done learns of the failure. A VM whose stop fails is thus not stopped again by
  // later passes.
  StopsEnded({{.VM = begun[0], .Stopped = false}}, store, [&](Step step, bool ok) {
    EXPECT_EQ(step, Step::kVMStop);
    steps.push_back(ok);
  });
  EXPECT_EQ(steps, std::vector<bool>{false});
  ASSERT_EQ(store.records.size(), 1u);
  EXPECT_EQ(store.records[0].OwnerID, "db");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"vm reconcile plan\" create=0 delete=1",
                             "level=INFO msg=\"vm stopping\" ownerId=web",
                             "level=INFO msg=\"vm deleted\" ownerId=web",
                         }));
}

// An unreadable file reads as an empty list, and the store says its read
// failed: every desired VM is started (an adopt where its QEMU runs).
TEST(VMPass, UnreadableStoreMakesEveryDesiredVMACreate) {
  LogCapture log;
  FakeVMStore store;
  store.unreadable = true;
  FakeVMRunner runner;
  vmPass({vm("a", "a"), vm("b", "b")}, store, runner);
  // The view is empty, so both are plain starts. Had the look found a QEMU, the fake would have
  // added what was seen, as in "start web (runs: unit vm-web is active)".
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start a", "start b"}));
}

// Runs two passes through one loop, because the second plans from the sets the first one built.
// Calls and log are cleared at the top of the round, so each pass has to show one load and one
// plan line by itself.
TEST(SteadyVMPasses, APassThatWritesNothingReadsTheStoreOnce) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("id-1", "web")};
  FakeVMRunner runner;
  VMLoop loop;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    store.calls.clear();
    log.Clear();
    EXPECT_EQ(loop.Pass({vm("id-1", "web")}, store, runner), store.records);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"load"}));
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"level=INFO msg=\"vm reconcile plan\" create=0 delete=0"}));
  }
  EXPECT_TRUE(runner.calls.empty());
}

// The new VM has another owner than the old one, so start and stop fit into one pass. Comparing
// got with the store's records shows that held is what the store has after the writes, not what
// was loaded before them.
TEST(SteadyVMPasses, APassThatWritesReadsTheStoreAgain) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("old", "o")};
  FakeVMRunner runner;
  std::vector<ComputeVM> got = VMLoop().Pass({vm("new", "n")}, store, runner);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "add n", "delete o", "load"}));
  EXPECT_EQ(got, store.records);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].OwnerID, "n");
}

// A failed read is logged by the store; the end of the pass reads again, so
// the failure is logged twice a pass, as ever.
TEST(SteadyVMPasses, AFailedReadIsReadAgainAtTheEnd) {
  LogCapture log;
  FakeVMStore store;
  store.unreadable = true;
  FakeVMRunner runner;
  // Nothing is desired and nothing is written, so the second load comes from the failed first read
  // alone. Compare the test with two empty lists and a readable store, where one load is all.
  EXPECT_TRUE(VMLoop().Pass({}, store, runner).empty());
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "load"}));
}

// Sets kept from pass to pass plan what sets made anew plan, however the
// lists change in between.
TEST(VMPlanner, KeptSetsPlanWhatFreshSetsPlan) {
  struct Pass {
    std::string name = {};
    std::vector<ComputeVM> desired = {};
    std::vector<ComputeVM> held = {};
    host::VMView view = {};
  };
  const std::vector<ComputeVM> ab = {vm("a", "a"), vm("b", "b")};
  host::VMView bDead;
  bDead.Held = {{"a", kRunning}, {"b", dead("it has no qmp socket")}};
  // The order of the entries matters, as each is planned with the sets left by the one before it.
  // "steady after the dead", for example, would catch a set of held IDs spoiled by the pass in
  // which b was dead.
  const std::vector<Pass> passes = {
      {"steady", ab, ab},
      {"steady again", ab, ab},
      {"one more desired", {vm("a", "a"), vm("b", "b"), vm("c", "c")}, ab},
      {"one less desired", {vm("a", "a")}, ab},
      {"a dead vm", ab, ab, bDead},
      {"steady after the dead", ab, ab},
      {"other order", {vm("b", "b"), vm("a", "a")}, ab},
      {"an ID in another owner", ab, {vm("a", "a"), vm("b", "x")}},
      {"duplicates", {vm("a", "a"), vm("a", "a")}, {vm("a", "a"), vm("a", "z")}},
      {"nothing desired", {}, ab},
      {"nothing held", ab, {}},
      {"nothing", {}, {}},
      {"steady at last", ab, ab},
  };
  VMPlanner planner;
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.name);
    const VMPlan kept = planner.Plan(p.desired, p.held, p.view);
    // A planner made for this one call has nothing to remember and serves as the reference. A set
    // wrongly taken for unchanged in the kept planner would show up as a start or stop that only
    // one of the two plans has.
    const VMPlan fresh = VMPlanner().Plan(p.desired, p.held, p.view);
    // LookFailed is compared only by whether it is set. Duplicates is left out, since by its rule
    // it depends on what the last plan already refused, which a new planner cannot know.
    EXPECT_EQ(kept.LookFailed.has_value(), fresh.LookFailed.has_value());
    EXPECT_EQ(kept.Dead, fresh.Dead);
    EXPECT_EQ(kept.Starts, fresh.Starts);
    EXPECT_EQ(kept.Stops, fresh.Stops);
    EXPECT_EQ(kept.Strays, fresh.Strays);
  }
}

// The clock is passed in only to count its reads: a pass that plugs nothing must not ask for the
// time.
TEST(AttachmentPass, EmptyListsLogAZeroPlanAndOnlyLoad) {
  LogCapture log;
  FakeAttachmentStore store;
  FakeAttachmentRunner runner;
  int clockReads = 0;
  std::vector<ComputeAttachment> got = attachmentPass({}, store, runner, {.now = [&] {
                                                        ++clockReads;
                                                        return system_clock::now();
                                                      }});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(clockReads, 0);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load"}));
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{"level=INFO msg=\"attachment reconcile plan\" create=0 delete=0"}));
}

TEST(AttachmentPass, AttachedCopyIsStampedAndKeepsEveryOtherField) {
  // The stamp is written in local time, so the zone has to be fixed before the pass for the
  // expected text to hold on any machine.
  ZoneGuard zone("UTC0");
  LogCapture log;
  FakeAttachmentStore store;
  FakeAttachmentRunner runner;
  ComputeAttachment desired = att("att-42", "web-1", "disk-7");
  desired.Spec.DevicePath = "/dev/sdb";
  desired.Spec.DeviceName = "vdb";
  desired.Spec.DeletedAt = "2025-01-30T10:00:00Z";  // still desired, so still attached
  desired.Status.CreatedAt = "2025-01-31T14:00:00Z";
  desired.Status.UpdatedAt = "stale";
  desired.Status.Phase = "PENDING";
  desired.OwnerID = "tenant-3";
  int clockReads = 0;
  std::vector<ComputeAttachment> got =
      attachmentPass({desired}, store, runner, {.now = [&] {
                       ++clockReads;
                       // 42'000'999 ns past the second is 42'000 whole microseconds and 999 ns
                       // more. The rest is cut off, which gives .042000; rounding would give
                       // .042001.
                       return at(kStampSeconds * 1'000'000'000 + 42'000'999);
                     }});
  // Starting from a copy of the desired record makes the comparison cover the fields that must
  // come through untouched. Only the phase and UpdatedAt are replaced, so the "stale" and
  // "PENDING" of the desired record must not survive.
  ComputeAttachment want = desired;
  want.Status.Phase = "DONE";
  want.Status.UpdatedAt = "2025-01-31T14:05:09.042000";
  EXPECT_EQ(got, (std::vector<ComputeAttachment>{want}));
  EXPECT_EQ(clockReads, 1);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"attach web-1 disk-7 [/dev/sdb]"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"attachment reconcile plan\" create=1 delete=0",
                             "level=INFO msg=\"attachment created\" id=att-42",
                         }));
}

TEST(AttachmentPass, AbsentDevicePathIsPassedAsEmptyText) {
  LogCapture log;
  FakeAttachmentStore store;
  FakeAttachmentRunner runner;
  attachmentPass({att("a1", "vm", "d1")}, store, runner, {});
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"attach vm d1 []"}));
}

// The clock is read once for two attaches: the time is taken only for a disk that was plugged in,
// and d1 was not. The failure of d1 does not keep d2 from being tried.
TEST(AttachmentPass, FailedAttachIsLoggedAndNotStored) {
  LogCapture log;
  FakeAttachmentStore store;
  FakeAttachmentRunner runner;
  runner.failFor = {"d1"};
  int clockReads = 0;
  std::vector<ComputeAttachment> got =
      attachmentPass({att("a1", "vm", "d1"), att("a2", "vm", "d2")}, store, runner, {.now = [&] {
                       ++clockReads;
                       return system_clock::now();
                     }});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status.ID, "a2");
  EXPECT_EQ(clockReads, 1);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"attachment reconcile plan\" create=2 delete=0",
                             "level=ERROR msg=\"attach failed\" id=a1 err=\"qmp socket gone\"",
                             "level=INFO msg=\"attachment created\" id=a2",
                         }));
}

TEST(AttachmentPass, FailedDetachKeepsTheRecordAndIsTriedAgainNextPass) {
  LogCapture log;
  FakeAttachmentStore store;
  store.records = {att("stuck", "vm", "busy"), att("gone", "vm", "free")};
  FakeAttachmentRunner runner;
  runner.failFor = {"busy"};
  // A disk that would not come out is still in the VM, so its record has to stay; only gone is
  // deleted. VM stops differ here, as their records leave the store whatever became of the VM.
  std::vector<ComputeAttachment> got = attachmentPass({}, store, runner, {});
  EXPECT_EQ(got, (std::vector<ComputeAttachment>{att("stuck", "vm", "busy")}));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "delete gone", "load"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"attachment reconcile plan\" create=0 delete=2",
                             "level=ERROR msg=\"detach failed\" id=stuck err=\"device busy\"",
                             "level=INFO msg=\"attachment deleted\" id=gone",
                         }));

  runner.calls.clear();
  // No retry is remembered anywhere. The record of stuck is still held and still not desired, and
  // that alone plans the detach again.
  attachmentPass({}, store, runner, {});
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"detach vm busy"}));
}

// Two desired attachments with one ID are both plugged, as they name different disks. The old disk
// comes out only after both new ones are in, even though all three belong to the same VM.
TEST(AttachmentPass, CreatesComeBeforeDeletesAndDuplicatesAreKept) {
  LogCapture log;
  FakeAttachmentStore store;
  store.records = {att("old", "vm", "d-old")};
  FakeAttachmentRunner runner;
  attachmentPass({att("new", "vm", "d1"), att("new", "vm", "d2")}, store, runner, {});
  EXPECT_EQ(runner.calls,
            (std::vector<std::string>{"attach vm d1 []", "attach vm d2 []", "detach vm d-old"}));
}

TEST(FormatUpdatedAt, LocalTimeWithMicrosecondsCutOff) {
  struct Case {
    const char* zone = "";
    int64_t nanos = 0;
    std::string_view want = {};
  };
  // The zones are in POSIX form, where the sign runs against everyday use: EET-10 lies ten hours
  // east of UTC and PST8 eight hours west. So 14:05:09 UTC becomes 00:05:09 of the next day in the
  // first and 06:05:09 of the same day in the second.
  const Case cases[] = {
      {"UTC0", kStampSeconds * 1'000'000'000 + 42'000'000, "2025-01-31T14:05:09.042000"},
      {"UTC0", kStampSeconds * 1'000'000'000 + 999'999'999, "2025-01-31T14:05:09.999999"},
      {"UTC0", kStampSeconds * 1'000'000'000, "2025-01-31T14:05:09.000000"},
      {"UTC0", 0, "1970-01-01T00:00:00.000000"},
      // Before the epoch the cut goes to the earlier microsecond too.
      {"UTC0", -1, "1969-12-31T23:59:59.999999"},
      // Local time: east of Greenwich across midnight, and west of it.
      {"EET-10", kStampSeconds * 1'000'000'000 + 500'000, "2025-02-01T00:05:09.000500"},
      {"PST8", kStampSeconds * 1'000'000'000 + 7'000, "2025-01-31T06:05:09.000007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.zone, c.nanos));
    // Must be in place before FormatUpdatedAt runs, since that asks for the local zone. Being
    // declared inside the loop, it ends with its case, before the next zone is set.
    ZoneGuard zone(c.zone);
    EXPECT_EQ(FormatUpdatedAt(at(c.nanos)), c.want);
  }
}

TEST(VMPass, DeadVMsTheControlPlaneStillListsAreStartedAgain) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("id-a", "a"), vm("id-b", "b"), vm("id-gone", "gone"), vm("id-c", "c")};
  FakeVMRunner runner;
  host::VMView view;
  // A dropped VM is stopped whether it runs or not; the look says nothing of it.
  view.Held = {{"a", kRunning}, {"b", dead("no qmp socket")}, {"c", kRunning}};
  view.ToStart = {{"b", {.Running = false, .UnitFailed = true}}};
  std::vector<std::string> steps;
  // A step is noted as its number in the enum and its outcome, so "0 true" is a kVMStart that went
  // through and "1 true" a kVMStop.
  std::vector<ComputeVM> got =
      vmPass({vm("id-a", "a"), vm("id-b", "b"), vm("id-c", "c")}, store, runner, view, true,
             [&](Step step, bool ok) { steps.push_back(fmt::format("{} {}", int(step), ok)); });
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start b (unit failed)", "stop gone"}));
  // The restart writes only "add b" although b has a record already: the add replaces the one it
  // finds. The new record goes to the end, which turns a, b, c into a, c, b and is why b is looked
  // for at index 2 below.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "add b", "delete gone", "load"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"0 true", "1 true"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].OwnerID, "b");
  EXPECT_EQ(got[2].Status.Port, 2200);
  // The warning about the dead VM comes before the plan line, and its restart is counted in
  // create.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=WARN msg=\"vm not running; starting it again\" ownerId=b "
                             "seen=\"no qmp socket\"",
                             "level=INFO msg=\"vm reconcile plan\" create=1 delete=1",
                             "level=INFO msg=\"vm created\" ownerId=b",
                             "level=INFO msg=\"vm deleted\" ownerId=gone",
                         }));
}

TEST(VMPass, ADeadVMThatDoesNotStartAgainIsForgotten) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("id-a", "a"), vm("id-b", "b")};
  FakeVMRunner runner;
  runner.failFor = {"a"};
  host::VMView view;
  view.Held = {{"a", dead("it has no qmp socket")}, {"b", kRunning}};
  std::vector<ComputeVM> got = vmPass({vm("id-a", "a"), vm("id-b", "b")}, store, runner, view);
  EXPECT_EQ(got, (std::vector<ComputeVM>{vm("id-b", "b")}));
  // The delete comes without a stop: the QEMU is gone already, so only the record has to go. Left
  // in place, it would claim a VM that neither runs nor could be started.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "delete a", "load"}));

  // Without restarts the store is trusted.
  store.records = {vm("id-a", "a"), vm("id-b", "b")};
  runner.calls.clear();
  // The view still calls a dead, but it is not consulted, so nothing is started or forgotten and
  // both records stay.
  got = vmPass({vm("id-a", "a"), vm("id-b", "b")}, store, runner, view, /*restartDead=*/false);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(runner.calls.empty());
}

TEST(VMPass, TrustsTheStoreWhenTheHostCannotBeRead) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("id-a", "a")};
  FakeVMRunner runner;
  host::VMView view;
  // A socket table that could not be read is no evidence that a VM is dead. Treating it so would
  // start VMs again that may well be running.
  view.TableUnread = Error("open /proc/net/unix: Permission denied");
  vmPass({vm("id-a", "a")}, store, runner, view);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load"}));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"level=WARN msg=\"vm liveness check failed\" "
                                      "err=\"open /proc/net/unix: Permission denied\"",
                                      "level=INFO msg=\"vm reconcile plan\" create=0 delete=0"}));

  // Nothing held is still wanted: nothing was to be looked at.
  log.Clear();
  // The failed look is passed over in silence, because the only held VM is no longer desired and
  // is stopped whether it runs or not. The plan line is therefore the first one.
  vmPass({}, store, runner, view);
  EXPECT_EQ(log.Lines().front(), "level=INFO msg=\"vm reconcile plan\" create=0 delete=1");
}

TEST(VMPass, ARunningVMWithoutARecordIsAdoptedAndStraysAreNotedLast) {
  LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  host::VMView view;
  view.ToStart = {
      {"web", {.Running = true, .By = host::Evidence::kUnit, .Seen = "unit vm-web is active"}}};
  view.NewStrays = {{"old", "no"}, {"other", "unknown"}};
  const std::vector<ComputeVM> desired = {vm("id-1", "web"), vm("id-2", "db")};
  // Planning and carrying out are called apart here, so that the kinds can be read from the plan.
  // The runner is told no kind and gets only the VM and what the look saw.
  VMPlan plan = VMPlanner().Plan(desired, {}, view);
  ASSERT_EQ(plan.Starts.size(), 2u);
  EXPECT_EQ(plan.Starts[0].Kind, StartKind::kAdopt);
  // The view has no entry for db, which counts as nothing running, so it becomes a plain start.
  EXPECT_EQ(plan.Starts[1].Kind, StartKind::kStart);
  std::vector<ComputeVM> held;
  CarryOut(plan, store, runner, held, true);
  EXPECT_EQ(runner.calls,
            (std::vector<std::string>{"start web (runs: unit vm-web is active)", "start db"}));
  // An adopt is counted and logged like a start: create=2 and "vm created" for both. The strays
  // lead to no step; they are only named, after all the outcomes.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"vm reconcile plan\" create=2 delete=0",
                             "level=INFO msg=\"vm created\" ownerId=web",
                             "level=INFO msg=\"vm created\" ownerId=db",
                             "level=WARN msg=\"vm directory held by no known vm; left alone\" "
                             "ownerId=old qemuRunning=no",
                             "level=WARN msg=\"vm directory held by no known vm; left alone\" "
                             "ownerId=other qemuRunning=unknown",
                         }));
}

TEST(AttachmentPass, DisksKnownMissingArePluggedInAgain) {
  LogCapture log;
  FakeAttachmentStore store;
  store.records = {att("1", "vm", "d1"), att("2", "vm", "d2"), att("3", "vm", "d3"),
                   att("4", "vm", "d4")};
  FakeAttachmentRunner runner;
  host::DiskView view;
  // Disk 4 has no entry and needs none: it is no longer desired, so it is taken out whatever the
  // look would say.
  view.Held = {
      {"1", host::Plugged::kYes}, {"2", host::Plugged::kNo}, {"3", host::Plugged::kUnknown}};
  std::vector<std::string> notes;
  const DiskNotes told{
      .plugged = [&](const ComputeAttachment& a) { notes.push_back("plugged " + a.Spec.DiskID); },
      .unplugged = [&](const ComputeAttachment& a) { notes.push_back("out " + a.Spec.DiskID); }};
  (void)attachmentPass({att("1", "vm", "d1"), att("2", "vm", "d2"), att("3", "vm", "d3")}, store,
                       runner, {.now = [] { return at(0); }, .notes = told}, view);
  // The unknown one stays as it is.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"attach vm d2 []", "detach vm d4"}));
  // Disk 2 still has its old record when it is plugged again, and "add 2" alone replaces it. No
  // delete comes first that could leave the disk without a record in between.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "add 2", "delete 4", "load"}));
  EXPECT_EQ(notes, (std::vector<std::string>{"plugged d2", "out d4"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=WARN msg=\"attachment not plugged into its vm; "
                             "plugging it again\" id=2 vm=vm disk=d2",
                             "level=INFO msg=\"attachment reconcile plan\" create=1 delete=1",
                             "level=INFO msg=\"attachment created\" id=2",
                             "level=INFO msg=\"attachment deleted\" id=4",
                         }));

  // One that cannot be plugged in again is forgotten.
  runner.calls.clear();
  store.calls.clear();
  runner.failFor = {"d2"};
  (void)attachmentPass({att("1", "vm", "d1"), att("2", "vm", "d2"), att("3", "vm", "d3")}, store,
                       runner, {.now = [] { return at(0); }},
                       {.Held = {{"2", host::Plugged::kNo}}});
  // Only disk 2 loses its record. Disks 1 and 3 are missing from this second view, and a held disk
  // the look says nothing about is left as it is, just like an unknown one.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "delete 2", "load"}));
}

// A VM whose QEMU is gone while the VM loop holds it is coming back: its
// disks wait for it (said once) without a try, their records go as for any
// disk its VM lacks, and they are plugged once it runs. A VM the loop does
// not hold gets its disks plugged (and failing) as before.
TEST(AttachmentPass, DisksOfAVMBeingStartedAgainWaitForIt) {
  LogCapture log;
  FakeAttachmentStore store;
  store.records = {att("1", "vm", "d1"), att("9", "gone", "d9")};
  FakeAttachmentRunner runner;
  std::vector<std::string> steps;
  const StepDone done = [&](Step, bool ok) { steps.push_back(ok ? "ok" : "failed"); };
  const std::vector<ComputeAttachment> desired = {att("1", "vm", "d1"), att("2", "vm", "d2"),
                                                  att("9", "gone", "d9")};
  // In VMsDown the flag says whether this look is the first to find the VM gone, and it decides
  // whether the wait is logged. Both VMs are down, but only "vm" is among those the VM loop holds,
  // so d9 is tried while d1 and d2 wait.
  host::DiskView view{.Held = {{"1", host::Plugged::kNo}, {"9", host::Plugged::kNo}},
                      .VMsDown = {{"vm", true}, {"gone", true}}};
  runner.failFor = {"d9"};
  std::vector<ComputeAttachment> after =
      attachmentPass(desired, store, runner, {.done = done}, view, {{"vm"}});
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"attach gone d9 []"}));
  // Waiting disks are not steps, so done hears only of the failed attach of d9.
  EXPECT_EQ(steps, (std::vector<std::string>{"failed"}));
  // Two different reasons lead to the deletes. Record 9 goes because its disk could not be plugged
  // again, and record 1 goes because its disk waits; disk 2 waits as well but had no record to
  // remove. The plan line counts neither, hence delete=0.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "delete 9", "delete 1", "load"}));
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "level=WARN msg=\"attachment not plugged into its vm; plugging it again\" "
                "id=9 vm=gone disk=d9",
                "level=INFO msg=\"attachment waits for its vm to run again\" id=1 vm=vm disk=d1",
                "level=INFO msg=\"attachment waits for its vm to run again\" id=2 vm=vm disk=d2",
                "level=INFO msg=\"attachment reconcile plan\" create=1 delete=0",
                "level=ERROR msg=\"attach failed\" id=9 err=\"qmp socket gone\"",
            }));

  // Still gone at the next look: nothing said, tried or written.
  log.Clear();
  runner.calls.clear();
  store.calls.clear();
  view = {.VMsDown = {{"vm", false}}};
  attachmentPass({att("1", "vm", "d1"), att("2", "vm", "d2")}, store, runner, {}, view, {{"vm"}});
  EXPECT_TRUE(runner.calls.empty());
  // The first pass already removed the record of disk 1, so this time the wait has nothing to
  // delete and the pass ends without a write or a second load.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load"}));
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{"level=INFO msg=\"attachment reconcile plan\" create=0 delete=0"}));

  // Back: plugged as new.
  log.Clear();
  after =
      attachmentPass({att("1", "vm", "d1"), att("2", "vm", "d2")}, store, runner, {}, {}, {{"vm"}});
  // Both disks count as new, since their records went or were never there. No memory of the wait
  // is needed: the VM is no longer in VMsDown, and that is enough to plug them.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"attach vm d1 []", "attach vm d2 []"}));
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(log.Lines().front(), "level=INFO msg=\"attachment reconcile plan\" create=2 delete=0");

  // Without word of what the VM loop holds, a disk is never held back.
  const AttachmentPlan plan =
      PlanAttachments({att("1", "vm", "d1")}, {att("1", "vm", "d1")},
                      {.Held = {{"1", host::Plugged::kNo}}, .VMsDown = {{"vm", true}}});
  EXPECT_TRUE(plan.Waits.empty());
  ASSERT_EQ(plan.Plugs.size(), 1u);
  EXPECT_EQ(plan.Plugs[0].Kind, PlugKind::kReplug);
}

// Holds each start and stop until `together` of them are in flight at once
// (or a generous bound passes), so that a test sees them side by side; notes
// when two steps of one owner ever overlap.
struct SideBySideRunner : VMRunner {
  // How many steps have to meet before any may go on. With 1, a step passes without waiting, which
  // is what a run without overlap needs.
  int together = 1;
  std::vector<std::string> failFor;
  // Guards the counters, the busy owners and the overlap flag while steps run on several threads.
  // The expected values in together and failFor are set before the run and only read during it.
  std::mutex mu;
  std::condition_variable moved;
  int inFlight = 0;
  // The highest number of steps ever in flight together; it never goes down again.
  int most = 0;
  // A multiset, so that two overlapping steps of one owner are both counted and the end of one
  // does not hide the other.
  std::multiset<std::string> busy;
  bool ownerOverlapped = false;

  void step(const std::string& owner) {
    std::unique_lock lock(mu);
    // The check has to come before the insert below it, or a step would find its own entry and
    // report an overlap with itself.
    ownerOverlapped = ownerOverlapped || busy.contains(owner);
    busy.insert(owner);
    most = std::max(most, ++inFlight);
    // The step that raises the count to the wanted number finds its own condition met and does not
    // sleep. The ones already asleep only learn of it through this call.
    moved.notify_all();
    // Waiting gives up the lock, which lets other threads enter step meanwhile. The condition asks
    // for most, not inFlight: once two steps have met, later ones pass freely, so an odd last step
    // with no partner does not sit out the 60 seconds.
    moved.wait_for(lock, std::chrono::seconds(60), [&] { return most >= together; });
    --inFlight;
    // Erasing by iterator takes out one entry; erasing by value would remove every entry of this
    // owner.
    busy.erase(busy.find(owner));
  }
  Result<ComputeVM> Start(const ComputeVM& v, const host::Life&) override {
    step(v.OwnerID);
    if (std::find(failFor.begin(), failFor.end(), v.OwnerID) != failFor.end()) {
      return Fail("qemu exited early");
    }
    ComputeVM started = v;
    started.Status.Port = 2200;
    return started;
  }
  bool Stop(const std::string& ownerID) override {
    step(ownerID);
    // The stop of o2 fails, so that the runs below can show a failed stop whose record is removed
    // anyway.
    return ownerID != "o2";
  }
};

TEST(VMPass, StartsAndStopsSideBySideLeaveWhatOneAfterTheOtherLeaves) {
  const std::vector<ComputeVM> desired = {vm("1", "a"), vm("2", "b"), vm("3", "c"),
                                          vm("4", "d"), vm("5", "e"), vm("k", "k")};
  const std::vector<ComputeVM> held = {vm("old-1", "o1"), vm("k", "k"), vm("old-2", "o2")};
  struct Run {
    std::vector<std::string> storeCalls;
    std::vector<ComputeVM> got;
    std::vector<std::string> lines;
    std::vector<std::string> steps;
    int most = 0;
  };
  auto run = [&](size_t atOnce) {
    LogCapture log;
    FakeVMStore store;
    store.records = held;
    SideBySideRunner runner;
    // With one step at a time no partner can ever arrive, so asking for two would make the steps
    // wait out their full bound. For the wider run two are enough to prove that steps overlap.
    runner.together = atOnce > 1 ? 2 : 1;
    runner.failFor = {"c"};
    Run r;
    r.got = VMLoop().Pass(
        desired, store, runner, {},
        {.done = [&](Step step,
                     bool ok) { r.steps.push_back(fmt::format("{} {}", int(step), ok)); },
         .atOnce = atOnce});
    r.storeCalls = store.calls;
    r.lines = log.Lines();
    r.most = runner.most;
    EXPECT_FALSE(runner.ownerOverlapped);
    return r;
  };
  const Run one = run(1);
  const Run three = run(3);
  EXPECT_EQ(one.most, 1);
  // The lower bound shows that steps really ran side by side, the upper one that atOnce=3 was
  // respected.
  EXPECT_GE(three.most, 2);
  EXPECT_LE(three.most, 3);
  // Threads may finish in any order, so these comparisons hold only because store, log and done
  // take the outcomes in plan order. The failed start of c stays in third place in both runs.
  EXPECT_EQ(three.storeCalls, one.storeCalls);
  EXPECT_EQ(three.got, one.got);
  EXPECT_EQ(three.lines, one.lines);
  EXPECT_EQ(three.steps, one.steps);
  EXPECT_EQ(one.lines, (std::vector<std::string>{
                           "level=INFO msg=\"vm reconcile plan\" create=5 delete=2",
                           "level=INFO msg=\"vm created\" ownerId=a",
                           "level=INFO msg=\"vm created\" ownerId=b",
                           "level=ERROR msg=\"vm start failed\" ownerId=c "
                           "err=\"qemu exited early\"",
                           "level=INFO msg=\"vm created\" ownerId=d",
                           "level=INFO msg=\"vm created\" ownerId=e",
                           "level=INFO msg=\"vm deleted\" ownerId=o1",
                           "level=INFO msg=\"vm deleted\" ownerId=o2",
                       }));
  // The last entry is the failed stop of o2, although its line above says "vm deleted": the log
  // tells that the record is gone, done tells whether the VM stopped.
  EXPECT_EQ(one.steps, (std::vector<std::string>{"0 true", "0 true", "0 false", "0 true", "0 true",
                                                 "1 true", "1 false"}));
}

// Two records of one owner would be two VMs on one disk: the first stands,
// the later is refused and said so once, until the list changes.
TEST(VMPass, AnOwnerListedTwiceKeepsItsFirstRecordAndIsSaidOncePerChange) {
  LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  // One loop for all four passes, because its planner remembers which duplicates were refused;
  // with a planner made anew, the warning would come every time.
  VMLoop loop;
  const std::vector<ComputeVM> desired = {vm("1", "web"), vm("2", "db"), vm("3", "web")};
  std::vector<ComputeVM> got = loop.Pass(desired, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start web", "start db"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Status.ID, "1");
  const std::string warned =
      "level=WARN msg=\"vm owner listed twice; the later record is refused\" ownerId=web kept=1 "
      "refused=3";
  EXPECT_EQ(log.Lines().front(), warned);
  // Steady: nothing more is said, nothing started.
  runner.calls.clear();
  loop.Pass(desired, store, runner);
  // Record 3 is desired and not held, yet it is not started: the refusal goes on while the list
  // stays as it is, and only the warning falls silent.
  EXPECT_TRUE(runner.calls.empty());
  const std::vector<std::string> steady = log.Lines();
  EXPECT_EQ(std::count(steady.begin(), steady.end(), warned), 1);
  // Gone from the list and back: said again.
  loop.Pass({vm("1", "web"), vm("2", "db")}, store, runner);
  loop.Pass(desired, store, runner);
  const std::vector<std::string> lines = log.Lines();
  // The log was not cleared, so this counts the whole test: one warning from the first pass and
  // one from the last. The pass without record 3 in between emptied the set of refused duplicates,
  // which made the same refusal new again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warned), 2);
  EXPECT_TRUE(runner.calls.empty());
}

TEST(VMPass, StepsOfOneOwnerNeverRunSideBySide) {
  LogCapture log;
  FakeVMStore store;
  SideBySideRunner runner;
  runner.together = 2;
  // Two starts of one owner, as no plan of PlanVMs has them, beside another.
  VMPlan plan;
  for (const ComputeVM& v : {vm("1", "web"), vm("2", "web"), vm("3", "db")}) {
    plan.Starts.push_back({.VM = v});
  }
  std::vector<ComputeVM> held;
  // Four at once is more than the three starts, so the limit is not what keeps the two of web
  // apart.
  CarryOut(plan, store, runner, held, true, {.atOnce = 4});
  EXPECT_FALSE(runner.ownerOverlapped);
  // The first start of web meets that of db, and both go on. The second start of web has to wait
  // for the first to end, so three are never in flight together.
  EXPECT_EQ(runner.most, 2);
  // Both records of web are stored before that of db, although db may well finish earlier than the
  // second web.
  EXPECT_EQ(store.calls, (std::vector<std::string>{"add web", "add web", "add db", "load"}));
}

}  // namespace
}  // namespace compute::reconcile
