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
#include "support/fakes.h"
#include "support/log_capture.h"

namespace compute::agent {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;
using namespace std::chrono_literals;

using testsupport::FakeAttachmentRunner;
using testsupport::FakeAttachmentStore;
using testsupport::FakeHost;
using testsupport::FakeVMRunner;
using testsupport::FakeVMStore;

// A control plane on 127.0.0.1 that lists one VM and one attachment and
// counts the PUTs it takes, answering them with putStatus.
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
      res.status = putStatus_;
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
  void answerPuts(int status) {
    std::lock_guard lock(mu_);
    putStatus_ = status;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int puts_ = 0;
  int putStatus_ = 200;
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

// A pass of each loop over the kit's stand-ins.
struct BothLoops {
  explicit BothLoops(const cplclient::Lists& cpl)
      : vmPass({.cpl = cpl, .store = vms, .runner = vmRunner, .observer = host}),
        attPass({.cpl = cpl, .store = atts, .runner = attRunner, .observer = host}) {}
  FakeHost host;
  FakeVMStore vms;
  FakeVMRunner vmRunner;
  FakeAttachmentStore atts;
  FakeAttachmentRunner attRunner;
  VMPass vmPass;
  AttachmentPass attPass;
};

// An exception ends the pass it comes from, before its report, and the
// loop's next pass runs as if nothing had happened; in both loops alike.
TEST_F(Passes, AnExceptionEndsThePassAloneAndTheNextPassRuns) {
  for (const std::string loop : {"vm", "attachment"}) {
    for (const Thrown& t : thrown()) {
      SCOPED_TRACE(loop + ": " + t.name);
      testsupport::LogCapture log;
      const cplclient::Client cpl = client();
      BothLoops both(cpl);
      std::function<void()>& fail = loop == "vm" ? both.vmRunner.onStart : both.attRunner.onAttach;
      auto run = [&] { return loop == "vm" ? both.vmPass.Run() : both.attPass.Run(); };
      fail = t.fail;
      const int putsBefore = puts();
      EXPECT_EQ(run().Outcome, PassOutcome::kFailed);
      ASSERT_FALSE(log.Lines().empty());
      EXPECT_EQ(log.Lines().back(),
                "level=ERROR msg=\"" + loop + " sync tick failed\" err=" + t.err);
      EXPECT_EQ(puts(), putsBefore);  // the pass ended before its report

      log.Clear();
      fail = nullptr;
      const PassReport report = run();
      EXPECT_EQ(report.Outcome, PassOutcome::kOk);
      EXPECT_EQ(report.Held, 1u);
      ASSERT_FALSE(log.Lines().empty());
      EXPECT_TRUE(
          log.Lines().back().starts_with("level=INFO msg=\"" + loop + " sync tick ok\" sent=1 "))
          << log.Lines().back();
      EXPECT_EQ(puts(), putsBefore + 1);
    }
  }
}

// A VM loop keeps its lists from pass to pass; a pass ended by an exception
// leaves them fit for the next.
TEST_F(Passes, PassesWithKeptListsGoOnAfterAnExceptionEndsOne) {
  testsupport::LogCapture log;
  FakeVMStore store;
  FakeVMRunner runner;
  FakeHost host;
  const cplclient::Client cpl = client();
  std::vector<std::vector<std::string>> told;  // the owners held, pass by pass
  VMPass pass({.cpl = cpl,
               .store = store,
               .runner = runner,
               .observer = host,
               .notes = {.ended = [&told](const std::vector<ComputeVM>& held, const host::VMView&) {
                 told.emplace_back();
                 for (const ComputeVM& vm : held) told.back().push_back(vm.OwnerID);
               }}});
  const int putsBefore = puts();
  for (int i = 0; i < 2; ++i) {
    const PassReport report = pass.Run();
    EXPECT_EQ(report.Outcome, PassOutcome::kOk);
    EXPECT_EQ(report.Held, 1u);
  }
  store.records.clear();  // so that the next pass starts the VM again
  runner.onStart = [] { throw std::bad_alloc(); };
  EXPECT_EQ(pass.Run().Outcome, PassOutcome::kFailed);
  runner.onStart = nullptr;
  log.Clear();
  const PassReport report = pass.Run();
  EXPECT_EQ(report.Outcome, PassOutcome::kOk);
  EXPECT_EQ(report.Held, 1u);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_TRUE(log.Lines().back().starts_with("level=INFO msg=\"vm sync tick ok\" sent=1 "))
      << log.Lines().back();
  EXPECT_EQ(store.records.size(), 1u);
  EXPECT_EQ(puts(), putsBefore + 3);
  // Every pass that carried its plan out told what it held; the failed one did not.
  EXPECT_EQ(told, (std::vector<std::vector<std::string>>(3, {"a1"})));
}

// A refused report keeps what the pass did on the host, and the pass says
// so: its outcome, what it holds, one ERROR line.
TEST_F(Passes, ARefusedReportEndsThePassAsAPutFailure) {
  answerPuts(503);
  testsupport::LogCapture log;
  const cplclient::Client cpl = client();
  BothLoops both(cpl);
  struct Case {
    std::string loop;
    std::function<PassReport()> pass;
    std::function<size_t()> stored;
  };
  const Case cases[] = {
      {"vm", [&] { return both.vmPass.Run(); }, [&] { return both.vms.records.size(); }},
      {"attachment", [&] { return both.attPass.Run(); }, [&] { return both.atts.records.size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    log.Clear();
    const int putsBefore = puts();
    const PassReport report = c.pass();
    EXPECT_EQ(report.Outcome, PassOutcome::kPutFailed);
    EXPECT_EQ(report.Held, 1u);
    EXPECT_EQ(c.stored(), 1u);  // started or plugged, and kept
    EXPECT_EQ(puts(), putsBefore + 1);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_TRUE(log.Lines().back().starts_with("level=ERROR msg=\"" + c.loop +
                                               " sync: put failed\" err=\"PUT /api/v1/"))
        << log.Lines().back();
    EXPECT_NE(log.Lines().back().find(": status 503"), std::string::npos) << log.Lines().back();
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
struct HeldHost : FakeHost {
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
  FakeVMStore store;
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
  VMPass pass({.cpl = cpl,
               .store = store,
               .runner = runner,
               .observer = host,
               .notes = told,
               .clock = clock});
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
    EXPECT_EQ(pass.Run().Outcome, PassOutcome::kOk);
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
