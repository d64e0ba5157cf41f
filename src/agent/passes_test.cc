#include "agent/passes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace compute::agent {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;
using namespace std::chrono_literals;

// Keeps its records in memory.
template <typename Record, typename Base>
struct MemStore : Base {
  std::vector<Record> records;
  std::vector<Record> LoadAll() override { return records; }
  void Add(const Record& r) override {
    Delete(r);
    records.push_back(r);
  }
  void Delete(const Record& r) override {
    std::erase_if(records, [&](const Record& x) { return key(x) == key(r); });
  }
  static std::string key(const ComputeVM& vm) { return vm.OwnerID; }
  static std::string key(const ComputeAttachment& a) { return a.Status.ID; }
};

// Calls fail, when set, at each start; a start that returns succeeds.
struct FailingVMRunner : reconcile::VMRunner {
  std::function<void()> fail;
  Result<ComputeVM> Start(const ComputeVM& vm, const host::Life&) override {
    if (fail) fail();
    return vm;
  }
  bool Stop(const std::string&) override { return true; }
};

// The same for attaches.
struct FailingAttachmentRunner : reconcile::AttachmentRunner {
  std::function<void()> fail;
  Result<> Attach(const std::string&, const std::string&, const std::string&) override {
    if (fail) fail();
    return {};
  }
  Result<> Detach(const std::string&, const std::string&) override { return {}; }
};

// A host where nothing runs and nothing is plugged, and nothing is looked at.
struct BlankHost : host::Observer {
  host::VMView LookAtVMs(const std::vector<ComputeVM>&, const std::vector<ComputeVM>&,
                         bool) override {
    return {};
  }
  host::DiskView LookAtDisks(const std::vector<ComputeAttachment>&,
                             const std::vector<ComputeAttachment>&) override {
    return {};
  }
  void NotePlugged(const std::string&, const std::string&) override {}
  void NoteUnplugged(const std::string&, const std::string&) override {}
};

// A control plane on 127.0.0.1 that lists one VM and one attachment and
// counts the PUTs it takes.
class Passes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cplclient::GlobalInit(); }

  void SetUp() override {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1);
    server_.Get("/api/v1/vm/compute/all", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"([{"status":{"id":"vm-1"},"ownerId":"a1"}])", "application/json");
    });
    server_.Get("/api/v1/attachment/compute/all",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(R"([{"spec":{"vmId":"a1","diskId":"d1"},"status":{"id":"t1"}}])",
                                  "application/json");
                });
    server_.Put(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++puts_;
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server_.is_running());
  }

  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  cplclient::Client client() const {
    return cplclient::Client("http://127.0.0.1:" + std::to_string(port_), "", 20s);
  }

  int puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int puts_ = 0;
};

struct Thrown {
  std::string name = {};
  std::function<void()> fail = {};
  std::string err = {};  // as it stands in the line
};

std::vector<Thrown> thrown() {
  return {
      {"allocation failure", [] { throw std::bad_alloc(); }, "\"out of memory\""},
      {"array too long", [] { throw std::bad_array_new_length(); }, "\"out of memory\""},
      {"other exception", [] { throw std::length_error("vector::reserve"); }, "vector::reserve"},
  };
}

TEST_F(Passes, AnExceptionEndsTheVMPassAloneAndTheNextPassRuns) {
  for (const Thrown& t : thrown()) {
    SCOPED_TRACE(t.name);
    testsupport::LogCapture log;
    MemStore<ComputeVM, reconcile::VMStore> store;
    FailingVMRunner runner;
    runner.fail = t.fail;
    BlankHost host;
    const cplclient::Client cpl = client();
    const VMPassParts parts{.cpl = cpl, .store = store, .runner = runner, .observer = host};
    const int putsBefore = puts();
    EXPECT_EQ(RunVMTick(parts).Outcome, PassOutcome::kFailed);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back(), "level=ERROR msg=\"vm sync tick failed\" err=" + t.err);
    EXPECT_EQ(puts(), putsBefore);  // the pass ended before its report

    log.Clear();
    runner.fail = nullptr;
    const PassReport report = RunVMTick(parts);
    EXPECT_EQ(report.Outcome, PassOutcome::kOk);
    EXPECT_EQ(report.Held, 1u);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_TRUE(log.Lines().back().starts_with("level=INFO msg=\"vm sync tick ok\" sent=1 "))
        << log.Lines().back();
    EXPECT_EQ(puts(), putsBefore + 1);
  }
}

// A VM loop keeps its lists from pass to pass; a pass ended by an exception
// leaves them fit for the next.
TEST_F(Passes, PassesWithKeptListsGoOnAfterAnExceptionEndsOne) {
  testsupport::LogCapture log;
  MemStore<ComputeVM, reconcile::VMStore> store;
  FailingVMRunner runner;
  BlankHost host;
  const cplclient::Client cpl = client();
  std::vector<std::vector<std::string>> told;  // the owners held, pass by pass
  const VMPassParts parts{.cpl = cpl,
                          .store = store,
                          .runner = runner,
                          .observer = host,
                          .vmsHeld = [&told](const std::vector<ComputeVM>& held) {
                            told.emplace_back();
                            for (const ComputeVM& vm : held) told.back().push_back(vm.OwnerID);
                          }};
  VMPassState state;
  const int putsBefore = puts();
  for (int pass = 0; pass < 2; ++pass) {
    const PassReport report = RunVMTick(parts, state);
    EXPECT_EQ(report.Outcome, PassOutcome::kOk);
    EXPECT_EQ(report.Held, 1u);
  }
  store.records.clear();  // so that the next pass starts the VM again
  runner.fail = [] { throw std::bad_alloc(); };
  EXPECT_EQ(RunVMTick(parts, state).Outcome, PassOutcome::kFailed);
  runner.fail = nullptr;
  log.Clear();
  const PassReport report = RunVMTick(parts, state);
  EXPECT_EQ(report.Outcome, PassOutcome::kOk);
  EXPECT_EQ(report.Held, 1u);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_TRUE(log.Lines().back().starts_with("level=INFO msg=\"vm sync tick ok\" sent=1 "))
      << log.Lines().back();
  EXPECT_EQ(state.held.size(), 1u);
  EXPECT_EQ(puts(), putsBefore + 3);
  // Every pass that carried its plan out told what it held; the failed one did not.
  EXPECT_EQ(told, (std::vector<std::vector<std::string>>(3, {"a1"})));
}

TEST_F(Passes, AnExceptionEndsTheAttachmentPassAloneAndTheNextPassRuns) {
  for (const Thrown& t : thrown()) {
    SCOPED_TRACE(t.name);
    testsupport::LogCapture log;
    MemStore<ComputeAttachment, reconcile::AttachmentStore> store;
    FailingAttachmentRunner runner;
    runner.fail = t.fail;
    BlankHost host;
    const cplclient::Client cpl = client();
    const AttachmentPassParts parts{.cpl = cpl, .store = store, .runner = runner, .observer = host};
    const int putsBefore = puts();
    EXPECT_EQ(RunAttachmentTick(parts).Outcome, PassOutcome::kFailed);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back(), "level=ERROR msg=\"attachment sync tick failed\" err=" + t.err);
    EXPECT_EQ(puts(), putsBefore);

    log.Clear();
    runner.fail = nullptr;
    const PassReport report = RunAttachmentTick(parts);
    EXPECT_EQ(report.Outcome, PassOutcome::kOk);
    EXPECT_EQ(report.Held, 1u);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_TRUE(
        log.Lines().back().starts_with("level=INFO msg=\"attachment sync tick ok\" sent=1 "))
        << log.Lines().back();
    EXPECT_EQ(puts(), putsBefore + 1);
  }
}

// Each start takes 1.5 s of the clock; it goes through unless told.
struct SlowVMRunner : reconcile::VMRunner {
  explicit SlowVMRunner(testsupport::FakeClock& c) : clock(c) {}
  testsupport::FakeClock& clock;
  bool fails = false;
  Result<ComputeVM> Start(const ComputeVM& vm, const host::Life&) override {
    clock.Advance(1500ms);
    if (fails) return Fail("no");
    return vm;
  }
  bool Stop(const std::string&) override { return true; }
};

// Sees every held VM's QEMU as running, or as gone.
struct HeldHost : BlankHost {
  bool running = true;
  host::VMView LookAtVMs(const std::vector<ComputeVM>&, const std::vector<ComputeVM>& held,
                         bool) override {
    host::VMView view;
    for (const ComputeVM& vm : held) view.Held[vm.OwnerID] = {.Running = running};
    return view;
  }
};

TEST_F(Passes, TellTheNotesOfEachStartAndOfWhatTheyHeld) {
  testsupport::LogCapture log;
  MemStore<ComputeVM, reconcile::VMStore> store;
  testsupport::FakeClock clock;
  SlowVMRunner runner(clock);
  HeldHost host;
  std::vector<std::string> notes;
  const VMNotes told{
      .started =
          [&](const std::string& ownerID, std::chrono::nanoseconds took, bool restart) {
            notes.push_back(
                fmt::format("started {} {}ms{}", ownerID,
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                            restart ? " restart" : ""));
          },
      .ended =
          [&](const std::vector<ComputeVM>& held, const host::VMView& view) {
            std::string line = "ended";
            for (const ComputeVM& vm : held) {
              auto life = view.Held.find(vm.OwnerID);
              line += " " + vm.OwnerID +
                      (life == view.Held.end() ? " unseen"
                       : life->second.Running  ? " up"
                                               : " down");
            }
            notes.push_back(line);
          }};
  const cplclient::Client cpl = client();
  const VMPassParts parts{.cpl = cpl,
                          .store = store,
                          .runner = runner,
                          .observer = host,
                          .vmNotes = told,
                          .clock = clock};
  VMPassState state;
  struct Pass {
    bool running = true;  // what the look sees of the held VM
    bool startFails = false;
    std::vector<std::string> notes = {};
  };
  const Pass passes[] = {
      {.notes = {"started a1 1500ms", "ended a1 unseen"}},  // not held before
      {.notes = {"ended a1 up"}},
      {.running = false, .notes = {"started a1 1500ms restart", "ended a1 down"}},
      {.running = false, .startFails = true, .notes = {"ended"}},  // forgotten
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.notes.back());
    notes.clear();
    host.running = p.running;
    runner.fails = p.startFails;
    EXPECT_EQ(RunVMTick(parts, state).Outcome, PassOutcome::kOk);
    EXPECT_EQ(notes, p.notes);
  }
}

// What the attachment loop learns of the VM loop's VMs: everything counts as
// held until that loop's first pass has said what it holds.
TEST(HeldOwners, EveryOwnerUntilTheFirstPassThenWhatItHolds) {
  HeldOwners owners;
  EXPECT_TRUE(owners.Contains("a1"));
  ComputeVM a1;
  a1.OwnerID = "a1";
  ComputeVM b1;
  b1.OwnerID = "b1";
  owners.Set({});
  EXPECT_FALSE(owners.Contains("a1"));
  owners.Set({a1, b1});
  EXPECT_TRUE(owners.Contains("a1"));
  EXPECT_TRUE(owners.Contains("b1"));
  owners.Set({a1});
  EXPECT_TRUE(owners.Contains("a1"));
  EXPECT_FALSE(owners.Contains("b1"));
  // Same size, other owners.
  owners.Set({b1});
  EXPECT_FALSE(owners.Contains("a1"));
  EXPECT_TRUE(owners.Contains("b1"));
}

}  // namespace
}  // namespace compute::agent
