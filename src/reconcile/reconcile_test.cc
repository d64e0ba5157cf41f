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
#include "support/log_capture.h"
#include "support/sample_vm.h"

namespace compute::reconcile {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;
using std::chrono::system_clock;
using testsupport::LogCapture;

ComputeVM vm(std::string id, std::string owner) {
  return testsupport::VMRecord(std::move(id), std::move(owner));
}
ComputeAttachment att(std::string id, std::string vmID, std::string diskID) {
  return testsupport::AttachmentRecord(std::move(id), std::move(vmID), std::move(diskID));
}

// Keeps records in memory with the store's own key rule and records the calls.
template <typename Record, typename Base>
struct FakeStore : Base {
  explicit FakeStore(std::function<std::string(const Record&)> keyOf) : key(std::move(keyOf)) {}
  std::function<std::string(const Record&)> key;
  std::vector<Record> records;
  std::vector<std::string> calls;
  std::vector<Record> LoadAll() override {
    calls.push_back("load");
    return records;
  }
  void Add(const Record& r) override {
    calls.push_back("add " + key(r));
    std::erase_if(records, [&](const Record& s) { return key(s) == key(r); });
    records.push_back(r);
  }
  void Delete(const Record& r) override {
    calls.push_back("delete " + key(r));
    std::erase_if(records, [&](const Record& s) { return key(s) == key(r); });
  }
};

struct FakeVMStore : FakeStore<ComputeVM, VMStore> {
  FakeVMStore() : FakeStore([](const ComputeVM& v) { return v.OwnerID; }) {}
};

struct FakeAttachmentStore : FakeStore<ComputeAttachment, AttachmentStore> {
  FakeAttachmentStore() : FakeStore([](const ComputeAttachment& a) { return a.Status.ID; }) {}
};

// Starts by giving the record a port and phase DONE; fails for owners in failFor.
struct FakeVMRunner : VMRunner {
  std::vector<std::string> calls;
  std::vector<std::string> failFor;
  bool stopsGoThrough = true;
  int64_t nextPort = 2200;
  Result<ComputeVM> Start(const ComputeVM& v, const host::Life& seen) override {
    calls.push_back("start " + v.OwnerID + (seen.Running ? " (runs: " + seen.Seen + ")" : "") +
                    (seen.UnitFailed ? " (unit failed)" : ""));
    if (std::find(failFor.begin(), failFor.end(), v.OwnerID) != failFor.end()) {
      return Fail("qemu exited early");
    }
    ComputeVM started = v;
    started.Status.Port = nextPort++;
    started.Status.Phase = domain::kPhaseDone;
    return started;
  }
  bool Stop(const std::string& ownerID) override {
    calls.push_back("stop " + ownerID);
    return stopsGoThrough;
  }
};

struct FakeAttachmentRunner : AttachmentRunner {
  std::vector<std::string> calls;
  std::vector<std::string> failFor;  // disk IDs
  bool failing(const std::string& diskID) const {
    return std::find(failFor.begin(), failFor.end(), diskID) != failFor.end();
  }
  Result<> Attach(const std::string& vmID, const std::string& diskID,
                  const std::string& devicePath) override {
    calls.push_back(fmt::format("attach {} {} [{}]", vmID, diskID, devicePath));
    if (failing(diskID)) return Fail("qmp socket gone");
    return {};
  }
  Result<> Detach(const std::string& vmID, const std::string& diskID) override {
    calls.push_back(fmt::format("detach {} {}", vmID, diskID));
    if (failing(diskID)) return Fail("device busy");
    return {};
  }
};

// One pass as the agent makes it: the held records, the plan, the steps.
std::vector<ComputeVM> VMTick(const std::vector<ComputeVM>& desired, VMStore& store,
                              VMRunner& runner, const host::VMView& view = {},
                              bool restartDead = true, const StepDone& done = {}) {
  const std::vector<ComputeVM> held = store.LoadAll();
  return CarryOut(PlanVMs(desired, held, view, restartDead), store, runner, done);
}

std::vector<ComputeAttachment> AttachmentTick(const std::vector<ComputeAttachment>& desired,
                                              AttachmentStore& store, AttachmentRunner& runner,
                                              const WallTime& now, const host::DiskView& view = {},
                                              const StepDone& done = {},
                                              const DiskNotes& notes = {}) {
  const std::vector<ComputeAttachment> held = store.LoadAll();
  return CarryOut(PlanAttachments(desired, held, view), store, runner, now, done, notes);
}

// The same pass with the VM loop holding the VMs in vmsHeld.
std::vector<ComputeAttachment> AttachmentTickHolding(
    const std::vector<ComputeAttachment>& desired, AttachmentStore& store, AttachmentRunner& runner,
    const host::DiskView& view, const std::set<std::string>& vmsHeld, const StepDone& done = {}) {
  const std::vector<ComputeAttachment> held = store.LoadAll();
  const AttachmentPlan plan = PlanAttachments(
      desired, held, view, [&](const std::string& vmID) { return vmsHeld.contains(vmID); });
  return CarryOut(
      plan, store, runner, [] { return system_clock::time_point(); }, done);
}

host::Life dead(std::string seen) {
  return {.Running = false, .By = host::Evidence::kSocketTable, .Seen = std::move(seen)};
}
const host::Life kRunning{.Running = true};

using ZoneGuard = testsupport::ScopedTZ;

system_clock::time_point at(int64_t nanosSinceEpoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::nanoseconds(nanosSinceEpoch)));
}

// 2025-01-31T14:05:09Z
constexpr int64_t kStampSeconds = 1738332309;

TEST(VMTick, EmptyListsLogAZeroPlanAndOnlyLoad) {
  LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  std::vector<ComputeVM> got = VMTick({}, store, runner);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "load"}));
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"level=INFO msg=\"vm reconcile plan\" create=0 delete=0"}));
}

TEST(VMTick, StoredVMIsLeftAloneEvenWhenItsSpecDiffers) {
  LogCapture log;
  FakeVMStore store;
  ComputeVM stored = vm("id-1", "web");
  stored.Spec.MemoryMb = 512;
  store.records = {stored};
  ComputeVM desired = stored;
  desired.Spec.MemoryMb = 4096;
  desired.Spec.Name = "renamed";
  FakeVMRunner runner;
  std::vector<ComputeVM> got = VMTick({desired}, store, runner);
  EXPECT_EQ(got, (std::vector<ComputeVM>{stored}));
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "load"}));
}

TEST(VMTick, StartedVMIsStoredAsTheRunnerReturnedIt) {
  LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  std::vector<ComputeVM> got = VMTick({vm("id-1", "web")}, store, runner);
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

TEST(VMTick, FailedStartIsLoggedNotStoredAndTheNextOneGoesOn) {
  LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  runner.failFor = {"bad"};
  std::vector<ComputeVM> got = VMTick({vm("id-1", "bad"), vm("id-2", "good")}, store, runner);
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

TEST(VMTick, CreatesComeBeforeDeletesInPlanOrder) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("old-1", "o1"), vm("keep", "k"), vm("old-2", "o2")};
  FakeVMRunner runner;
  std::vector<ComputeVM> got =
      VMTick({vm("new-1", "n1"), vm("keep", "k"), vm("new-2", "n2")}, store, runner);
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

TEST(VMTick, DuplicatesAreNotMerged) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("gone", "a"), vm("gone", "b")};
  FakeVMRunner runner;
  VMTick({vm("dup", "x"), vm("dup", "y")}, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start x", "start y", "stop a", "stop b"}));
  EXPECT_EQ(log.Lines().front(), "level=INFO msg=\"vm reconcile plan\" create=2 delete=2");
}

TEST(VMTick, IDsCompareByteForByteAndEmptyIsAnID) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("", "blank"), vm("ABC", "upper")};
  FakeVMRunner runner;
  VMTick({vm("", "blank"), vm("abc", "lower")}, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start lower", "stop upper"}));
}

// A VM listed anew under another ID is the owner's next VM: the old one is
// stopped first, and the new one starts once the stop has ended, never
// adopting the QEMU that the stop then ends.
TEST(VMTick, TheStartOfAnOwnersNewVMWaitsForTheStopOfItsOldOne) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("old-id", "web")};
  FakeVMRunner runner;
  std::vector<ComputeVM> got = VMTick({vm("new-id", "web")}, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"stop web"}));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "delete web", "load"}));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"vm reconcile plan\" create=0 delete=1",
                             "level=INFO msg=\"vm start waits for its owner's stop\" "
                             "ownerId=web id=new-id",
                             "level=INFO msg=\"vm deleted\" ownerId=web",
                         }));

  // The next pass starts it.
  runner.calls.clear();
  got = VMTick({vm("new-id", "web")}, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start web"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status.ID, "new-id");
}

// A held VM whose QEMU has no listener while its unit is still active: the
// manager has not settled the ended QEMU's unit; it is settled, not adopted.
TEST(PlanVMs, ARestartWhoseUnitIsStillActiveSettlesItInsteadOfAdopting) {
  const std::vector<ComputeVM> held = {vm("1", "web")};
  host::VMView view;
  view.Held["web"] = {.Running = false, .Seen = "its qmp socket has no listener"};
  view.ToStart["web"] = {
      .Running = true, .By = host::Evidence::kUnit, .Seen = "unit vm-web is active"};
  VMPlan plan = PlanVMs({vm("1", "web")}, held, view);
  ASSERT_EQ(plan.Starts.size(), 1u);
  EXPECT_EQ(plan.Starts[0].Kind, StartKind::kRestart);
  EXPECT_FALSE(plan.Starts[0].Seen.Running);
  EXPECT_TRUE(plan.Starts[0].Seen.UnitLingers);
  // One that answers on its socket runs: it is taken over as it is.
  view.ToStart["web"] = {.Running = true, .By = host::Evidence::kConnect, .Seen = "it answers"};
  plan = PlanVMs({vm("1", "web")}, held, view);
  ASSERT_EQ(plan.Starts.size(), 1u);
  EXPECT_TRUE(plan.Starts[0].Seen.Running);
  EXPECT_FALSE(plan.Starts[0].Seen.UnitLingers);
}

// Owners whose stop runs beside the passes stay as they are: not stopped
// again, not found dead, not started even when listed again.
TEST(PlanVMs, AnOwnerThatIsGoingIsLeftAloneUntilItsStopHasEnded) {
  const std::vector<ComputeVM> held = {vm("1", "web"), vm("2", "db")};
  host::VMView view;
  view.Held["web"] = {.Running = false, .Seen = "its qmp socket has no listener"};
  view.Held["db"] = {.Running = false, .Seen = "its qmp socket has no listener"};
  VMPlanSets sets;
  const Going going = {"web", "db"};
  // web listed again under its own ID, db under a new one.
  VMPlan plan = PlanVMs({vm("1", "web"), vm("9", "db")}, held, view, true, sets, going);
  EXPECT_TRUE(plan.Dead.empty());
  EXPECT_TRUE(plan.Stops.empty());
  EXPECT_TRUE(plan.Starts.empty());
  ASSERT_EQ(plan.AfterStop.size(), 1u);
  EXPECT_EQ(plan.AfterStop[0].Status.ID, "9");
  // Dropped while going: no second stop.
  plan = PlanVMs({}, held, view, true, sets, going);
  EXPECT_TRUE(plan.Stops.empty());
}

// With stops beside the passes, a stop is only begun: the record stays until
// its end is taken, which says "vm deleted".
TEST(VMTick, StopsBesideThePassesKeepTheRecordUntilTheirEndIsTaken) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("1", "web"), vm("2", "db")};
  FakeVMRunner runner;
  std::vector<ComputeVM> begun;
  std::vector<bool> steps;
  std::vector<ComputeVM> got =
      CarryOut(PlanVMs({vm("2", "db")}, store.LoadAll(), {}), store, runner, {}, 1,
               [&](const ComputeVM& v) { begun.push_back(v); });
  EXPECT_TRUE(runner.calls.empty());
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0].OwnerID, "web");
  EXPECT_EQ(got.size(), 2u);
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

TEST(VMTick, UnreadableStoreMakesEveryDesiredVMACreate) {
  LogCapture log;
  FakeVMStore store;  // an unreadable file reads as an empty list
  FakeVMRunner runner;
  VMTick({vm("a", "a"), vm("b", "b")}, store, runner);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start a", "start b"}));
}

// What a VM loop keeps from one pass to the next.
struct Kept {
  std::vector<ComputeVM> held = {};
  VMPlanSets sets = {};
};

// One pass as the VM loop makes it: the held list and the plan's sets kept
// in between, and the held list handed back to CarryOut.
std::vector<ComputeVM> keptVMTick(const std::vector<ComputeVM>& desired, VMStore& store,
                                  VMRunner& runner, Kept& kept, const host::VMView& view = {}) {
  const bool heldRead = store.LoadInto(kept.held);
  const VMPlan plan = PlanVMs(desired, kept.held, view, true, kept.sets);
  CarryOut(plan, store, runner, {}, kept.held, heldRead);
  return kept.held;
}

// A store whose reads fail: LoadInto says so.
struct UnreadableVMStore : FakeVMStore {
  bool LoadInto(std::vector<ComputeVM>& vms) override {
    vms = LoadAll();
    return false;
  }
};

TEST(KeptVMTick, APassThatWritesNothingReadsTheStoreOnce) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("id-1", "web")};
  FakeVMRunner runner;
  Kept kept;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    store.calls.clear();
    log.Clear();
    EXPECT_EQ(keptVMTick({vm("id-1", "web")}, store, runner, kept), store.records);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"load"}));
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"level=INFO msg=\"vm reconcile plan\" create=0 delete=0"}));
  }
  EXPECT_TRUE(runner.calls.empty());
}

TEST(KeptVMTick, APassThatWritesReadsTheStoreAgain) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("old", "o")};
  FakeVMRunner runner;
  Kept kept;
  std::vector<ComputeVM> got = keptVMTick({vm("new", "n")}, store, runner, kept);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "add n", "delete o", "load"}));
  EXPECT_EQ(got, store.records);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].OwnerID, "n");
}

// A failed read is logged by the store; the end of the pass reads again, so
// the failure is logged twice a pass, as ever.
TEST(KeptVMTick, AFailedReadIsReadAgainAtTheEnd) {
  LogCapture log;
  UnreadableVMStore store;
  FakeVMRunner runner;
  Kept kept;
  EXPECT_TRUE(keptVMTick({}, store, runner, kept).empty());
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "load"}));
}

// Sets kept from pass to pass plan what sets made anew plan, however the
// lists change in between.
TEST(PlanVMs, KeptSetsPlanWhatFreshSetsPlan) {
  struct Pass {
    std::string name = {};
    std::vector<ComputeVM> desired = {};
    std::vector<ComputeVM> held = {};
    host::VMView view = {};
  };
  const std::vector<ComputeVM> ab = {vm("a", "a"), vm("b", "b")};
  host::VMView bDead;
  bDead.Held = {{"a", kRunning}, {"b", dead("it has no qmp socket")}};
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
  VMPlanSets sets;
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.name);
    const VMPlan kept = PlanVMs(p.desired, p.held, p.view, true, sets);
    const VMPlan fresh = PlanVMs(p.desired, p.held, p.view, true);
    EXPECT_EQ(kept.LookFailed.has_value(), fresh.LookFailed.has_value());
    EXPECT_EQ(kept.Dead, fresh.Dead);
    EXPECT_EQ(kept.Starts, fresh.Starts);
    EXPECT_EQ(kept.Stops, fresh.Stops);
    EXPECT_EQ(kept.Strays, fresh.Strays);
  }
}

TEST(AttachmentTick, EmptyListsLogAZeroPlanAndOnlyLoad) {
  LogCapture log;
  FakeAttachmentStore store;
  FakeAttachmentRunner runner;
  int clockReads = 0;
  std::vector<ComputeAttachment> got = AttachmentTick({}, store, runner, [&] {
    ++clockReads;
    return system_clock::now();
  });
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(clockReads, 0);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "load"}));
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{"level=INFO msg=\"attachment reconcile plan\" create=0 delete=0"}));
}

TEST(AttachmentTick, AttachedCopyIsStampedAndKeepsEveryOtherField) {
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
  std::vector<ComputeAttachment> got = AttachmentTick({desired}, store, runner, [&] {
    ++clockReads;
    return at(kStampSeconds * 1'000'000'000 + 42'000'999);
  });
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

TEST(AttachmentTick, AbsentDevicePathIsPassedAsEmptyText) {
  LogCapture log;
  FakeAttachmentStore store;
  FakeAttachmentRunner runner;
  AttachmentTick({att("a1", "vm", "d1")}, store, runner, system_clock::now);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"attach vm d1 []"}));
}

TEST(AttachmentTick, FailedAttachIsLoggedAndNotStored) {
  LogCapture log;
  FakeAttachmentStore store;
  FakeAttachmentRunner runner;
  runner.failFor = {"d1"};
  int clockReads = 0;
  std::vector<ComputeAttachment> got =
      AttachmentTick({att("a1", "vm", "d1"), att("a2", "vm", "d2")}, store, runner, [&] {
        ++clockReads;
        return system_clock::now();
      });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status.ID, "a2");
  EXPECT_EQ(clockReads, 1);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"attachment reconcile plan\" create=2 delete=0",
                             "level=ERROR msg=\"attach failed\" id=a1 err=\"qmp socket gone\"",
                             "level=INFO msg=\"attachment created\" id=a2",
                         }));
}

TEST(AttachmentTick, FailedDetachKeepsTheRecordAndIsTriedAgainNextPass) {
  LogCapture log;
  FakeAttachmentStore store;
  store.records = {att("stuck", "vm", "busy"), att("gone", "vm", "free")};
  FakeAttachmentRunner runner;
  runner.failFor = {"busy"};
  std::vector<ComputeAttachment> got = AttachmentTick({}, store, runner, system_clock::now);
  EXPECT_EQ(got, (std::vector<ComputeAttachment>{att("stuck", "vm", "busy")}));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "delete gone", "load"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"attachment reconcile plan\" create=0 delete=2",
                             "level=ERROR msg=\"detach failed\" id=stuck err=\"device busy\"",
                             "level=INFO msg=\"attachment deleted\" id=gone",
                         }));

  runner.calls.clear();
  AttachmentTick({}, store, runner, system_clock::now);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"detach vm busy"}));
}

TEST(AttachmentTick, CreatesComeBeforeDeletesAndDuplicatesAreKept) {
  LogCapture log;
  FakeAttachmentStore store;
  store.records = {att("old", "vm", "d-old")};
  FakeAttachmentRunner runner;
  AttachmentTick({att("new", "vm", "d1"), att("new", "vm", "d2")}, store, runner,
                 system_clock::now);
  EXPECT_EQ(runner.calls,
            (std::vector<std::string>{"attach vm d1 []", "attach vm d2 []", "detach vm d-old"}));
}

TEST(FormatUpdatedAt, LocalTimeWithMicrosecondsCutOff) {
  struct Case {
    const char* zone = "";
    int64_t nanos = 0;
    std::string_view want = {};
  };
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
    ZoneGuard zone(c.zone);
    EXPECT_EQ(FormatUpdatedAt(at(c.nanos)), c.want);
  }
}

TEST(VMTick, DeadVMsTheControlPlaneStillListsAreStartedAgain) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("id-a", "a"), vm("id-b", "b"), vm("id-gone", "gone"), vm("id-c", "c")};
  FakeVMRunner runner;
  host::VMView view;
  // A dropped VM is stopped whether it runs or not; the look says nothing of it.
  view.Held = {{"a", kRunning}, {"b", dead("no qmp socket")}, {"c", kRunning}};
  view.ToStart = {{"b", {.Running = false, .UnitFailed = true}}};
  std::vector<std::string> steps;
  std::vector<ComputeVM> got =
      VMTick({vm("id-a", "a"), vm("id-b", "b"), vm("id-c", "c")}, store, runner, view, true,
             [&](Step step, bool ok) { steps.push_back(fmt::format("{} {}", int(step), ok)); });
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start b (unit failed)", "stop gone"}));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "add b", "delete gone", "load"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"0 true", "1 true"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].OwnerID, "b");
  EXPECT_EQ(got[2].Status.Port, 2200);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "level=WARN msg=\"vm not running; starting it again\" ownerId=b "
                             "seen=\"no qmp socket\"",
                             "level=INFO msg=\"vm reconcile plan\" create=1 delete=1",
                             "level=INFO msg=\"vm created\" ownerId=b",
                             "level=INFO msg=\"vm deleted\" ownerId=gone",
                         }));
}

TEST(VMTick, ADeadVMThatDoesNotStartAgainIsForgotten) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("id-a", "a"), vm("id-b", "b")};
  FakeVMRunner runner;
  runner.failFor = {"a"};
  host::VMView view;
  view.Held = {{"a", dead("it has no qmp socket")}, {"b", kRunning}};
  std::vector<ComputeVM> got = VMTick({vm("id-a", "a"), vm("id-b", "b")}, store, runner, view);
  EXPECT_EQ(got, (std::vector<ComputeVM>{vm("id-b", "b")}));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "delete a", "load"}));

  // Without restarts the store is trusted.
  store.records = {vm("id-a", "a"), vm("id-b", "b")};
  runner.calls.clear();
  got = VMTick({vm("id-a", "a"), vm("id-b", "b")}, store, runner, view, /*restartDead=*/false);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(runner.calls.empty());
}

TEST(VMTick, TrustsTheStoreWhenTheHostCannotBeRead) {
  LogCapture log;
  FakeVMStore store;
  store.records = {vm("id-a", "a")};
  FakeVMRunner runner;
  host::VMView view;
  view.TableUnread = Error("open /proc/net/unix: Permission denied");
  VMTick({vm("id-a", "a")}, store, runner, view);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "load"}));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"level=WARN msg=\"vm liveness check failed\" "
                                      "err=\"open /proc/net/unix: Permission denied\"",
                                      "level=INFO msg=\"vm reconcile plan\" create=0 delete=0"}));

  // Nothing held is still wanted: nothing was to be looked at.
  log.Clear();
  VMTick({}, store, runner, view);
  EXPECT_EQ(log.Lines().front(), "level=INFO msg=\"vm reconcile plan\" create=0 delete=1");
}

TEST(VMTick, ARunningVMWithoutARecordIsAdoptedAndStraysAreNotedLast) {
  LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  host::VMView view;
  view.ToStart = {
      {"web", {.Running = true, .By = host::Evidence::kUnit, .Seen = "unit vm-web is active"}}};
  view.NewStrays = {{"old", "no"}, {"other", "unknown"}};
  const std::vector<ComputeVM> desired = {vm("id-1", "web"), vm("id-2", "db")};
  VMPlan plan = PlanVMs(desired, {}, view);
  ASSERT_EQ(plan.Starts.size(), 2u);
  EXPECT_EQ(plan.Starts[0].Kind, StartKind::kAdopt);
  EXPECT_EQ(plan.Starts[1].Kind, StartKind::kStart);
  CarryOut(plan, store, runner);
  EXPECT_EQ(runner.calls,
            (std::vector<std::string>{"start web (runs: unit vm-web is active)", "start db"}));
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

TEST(AttachmentTick, DisksKnownMissingArePluggedInAgain) {
  LogCapture log;
  FakeAttachmentStore store;
  store.records = {att("1", "vm", "d1"), att("2", "vm", "d2"), att("3", "vm", "d3"),
                   att("4", "vm", "d4")};
  FakeAttachmentRunner runner;
  host::DiskView view;
  view.Held = {
      {"1", host::Plugged::kYes}, {"2", host::Plugged::kNo}, {"3", host::Plugged::kUnknown}};
  std::vector<std::string> notes;
  const DiskNotes told{
      .plugged = [&](const ComputeAttachment& a) { notes.push_back("plugged " + a.Spec.DiskID); },
      .unplugged = [&](const ComputeAttachment& a) { notes.push_back("out " + a.Spec.DiskID); }};
  (void)AttachmentTick(
      {att("1", "vm", "d1"), att("2", "vm", "d2"), att("3", "vm", "d3")}, store, runner,
      [] { return at(0); }, view, {}, told);
  // The unknown one stays as it is.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"attach vm d2 []", "detach vm d4"}));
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
  (void)AttachmentTick({att("1", "vm", "d1"), att("2", "vm", "d2"), att("3", "vm", "d3")}, store,
                       runner, [] { return at(0); }, {.Held = {{"2", host::Plugged::kNo}}});
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "delete 2", "load"}));
}

// A VM whose QEMU is gone while the VM loop holds it is coming back: its
// disks wait for it (said once) without a try, their records go as for any
// disk its VM lacks, and they are plugged once it runs. A VM the loop does
// not hold gets its disks plugged (and failing) as before.
TEST(AttachmentTick, DisksOfAVMBeingStartedAgainWaitForIt) {
  LogCapture log;
  FakeAttachmentStore store;
  store.records = {att("1", "vm", "d1"), att("9", "gone", "d9")};
  FakeAttachmentRunner runner;
  std::vector<std::string> steps;
  const StepDone done = [&](Step, bool ok) { steps.push_back(ok ? "ok" : "failed"); };
  const std::vector<ComputeAttachment> desired = {att("1", "vm", "d1"), att("2", "vm", "d2"),
                                                  att("9", "gone", "d9")};
  host::DiskView view{.Held = {{"1", host::Plugged::kNo}, {"9", host::Plugged::kNo}},
                      .VMsDown = {{"vm", true}, {"gone", true}}};
  runner.failFor = {"d9"};
  std::vector<ComputeAttachment> after =
      AttachmentTickHolding(desired, store, runner, view, {"vm"}, done);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"attach gone d9 []"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"failed"}));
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
  AttachmentTickHolding({att("1", "vm", "d1"), att("2", "vm", "d2")}, store, runner, view, {"vm"});
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "load"}));
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{"level=INFO msg=\"attachment reconcile plan\" create=0 delete=0"}));

  // Back: plugged as new.
  log.Clear();
  after = AttachmentTickHolding({att("1", "vm", "d1"), att("2", "vm", "d2")}, store, runner, {},
                                {"vm"});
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
  int together = 1;
  std::vector<std::string> failFor;
  std::mutex mu;
  std::condition_variable moved;
  int inFlight = 0;
  int most = 0;
  std::multiset<std::string> busy;
  bool ownerOverlapped = false;

  void step(const std::string& owner) {
    std::unique_lock lock(mu);
    ownerOverlapped = ownerOverlapped || busy.contains(owner);
    busy.insert(owner);
    most = std::max(most, ++inFlight);
    moved.notify_all();
    moved.wait_for(lock, std::chrono::seconds(60), [&] { return most >= together; });
    --inFlight;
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
    return ownerID != "o2";
  }
};

TEST(VMTick, StartsAndStopsSideBySideLeaveWhatOneAfterTheOtherLeaves) {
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
    runner.together = atOnce > 1 ? 2 : 1;
    runner.failFor = {"c"};
    Run r;
    r.got = CarryOut(
        PlanVMs(desired, store.LoadAll(), {}), store, runner,
        [&](Step step, bool ok) { r.steps.push_back(fmt::format("{} {}", int(step), ok)); },
        atOnce);
    r.storeCalls = store.calls;
    r.lines = log.Lines();
    r.most = runner.most;
    EXPECT_FALSE(runner.ownerOverlapped);
    return r;
  };
  const Run one = run(1);
  const Run three = run(3);
  EXPECT_EQ(one.most, 1);
  EXPECT_GE(three.most, 2);
  EXPECT_LE(three.most, 3);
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
  EXPECT_EQ(one.steps, (std::vector<std::string>{"0 true", "0 true", "0 false", "0 true", "0 true",
                                                 "1 true", "1 false"}));
}

// Two records of one owner would be two VMs on one disk: the first stands,
// the later is refused and said so once, until the list changes.
TEST(VMTick, AnOwnerListedTwiceKeepsItsFirstRecordAndIsSaidOncePerChange) {
  LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  Kept kept;
  const std::vector<ComputeVM> desired = {vm("1", "web"), vm("2", "db"), vm("3", "web")};
  std::vector<ComputeVM> got = keptVMTick(desired, store, runner, kept);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start web", "start db"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Status.ID, "1");
  const std::string warned =
      "level=WARN msg=\"vm owner listed twice; the later record is refused\" ownerId=web kept=1 "
      "refused=3";
  EXPECT_EQ(log.Lines().front(), warned);
  // Steady: nothing more is said, nothing started.
  runner.calls.clear();
  keptVMTick(desired, store, runner, kept);
  EXPECT_TRUE(runner.calls.empty());
  const std::vector<std::string> steady = log.Lines();
  EXPECT_EQ(std::count(steady.begin(), steady.end(), warned), 1);
  // Gone from the list and back: said again.
  keptVMTick({vm("1", "web"), vm("2", "db")}, store, runner, kept);
  keptVMTick(desired, store, runner, kept);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warned), 2);
  EXPECT_TRUE(runner.calls.empty());
}

TEST(VMTick, StepsOfOneOwnerNeverRunSideBySide) {
  LogCapture log;
  FakeVMStore store;
  SideBySideRunner runner;
  runner.together = 2;
  // Two starts of one owner, as no plan of PlanVMs has them, beside another.
  VMPlan plan;
  for (const ComputeVM& v : {vm("1", "web"), vm("2", "web"), vm("3", "db")}) {
    plan.Starts.push_back({.VM = v});
  }
  CarryOut(plan, store, runner, {}, 4);
  EXPECT_FALSE(runner.ownerOverlapped);
  EXPECT_EQ(runner.most, 2);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"add web", "add web", "add db", "load"}));
}

}  // namespace
}  // namespace compute::reconcile
