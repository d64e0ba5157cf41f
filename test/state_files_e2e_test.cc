// The agent's state files as a process sees them: killed at any moment while
// it rewrites them, and facing a work directory that holds what is no file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/sim_env.h"
#include "statefile/yaml_reader.h"
#include "statefile/yaml_writer.h"
#include "support/agent.h"
#include "support/child.h"
#include "support/files.h"

namespace compute {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::ComputeAttachment;
using domain::ComputeVM;
using testsupport::CountOf;
using testsupport::Has;
using testsupport::ReadAll;

class StateFilesProcess : public testing::Test {
 protected:
  std::string work() const { return dir_ / "work"; }
  std::string config(const std::string& url, int intervalMs) {
    return h_.WriteConfig({.BaseImagePath = dir_ / "base.qcow2",
                           .WorkDirRoot = work(),
                           .ServiceURL = url,
                           .SyncIntervalMs = intervalMs,
                           .RestartPolicy = "never"});
  }

  testsupport::TempDir dir_;
  testsupport::AgentHarness h_{dir_.path()};
};

// One run of the agent: what the state files hold when it starts, and what
// the control plane still wants of it.
struct AgentRun {
  std::vector<ComputeVM> vms = {};
  std::vector<ComputeAttachment> atts = {};
  nlohmann::json desired = {};
  // The lists the agent writes in this order, each one record shorter: it
  // drops the records the control plane no longer lists, one write each.
  std::vector<std::vector<ComputeVM>> vmLists = {};
  std::vector<std::vector<ComputeAttachment>> attLists = {};
};

AgentRun makeRun(std::mt19937& rng, int n) {
  AgentRun run;
  run.desired = {{"vms", nlohmann::json::array()}, {"attachments", nlohmann::json::array()}};
  std::uniform_int_distribution<int> count(2, 8);
  std::bernoulli_distribution kept(0.3);
  for (int k = count(rng); k > 0; --k) {
    ComputeVM vm;
    vm.Spec.Name = fmt::format("web-{}", k);
    vm.Spec.MemoryMb = 128 * k;
    vm.Spec.Password = fmt::format("pw: {}-{}", n, k);
    vm.Status.ID = fmt::format("vm-{}-{}", n, k);
    vm.Status.Port = 20000 + k;
    vm.Status.Phase = "RUNNING";
    vm.OwnerID = fmt::format("o{}-{}", n, k);
    if (kept(rng)) {
      run.desired["vms"].push_back({{"status", {{"id", vm.Status.ID}}}, {"ownerId", vm.OwnerID}});
    }
    run.vms.push_back(vm);
  }
  for (int k = count(rng); k > 0; --k) {
    ComputeAttachment a;
    a.Spec.VMID = fmt::format("o{}-{}", n, k);
    a.Spec.DiskID = fmt::format("disk-{}", k);
    a.Spec.DevicePath = "/dev/null";
    a.Status.ID = fmt::format("att-{}-{}", n, k);
    a.Status.UpdatedAt = "2025-01-31T14:05:09.042000";
    a.Status.Phase = "DONE";
    a.OwnerID = "tenant";
    if (kept(rng)) {
      run.desired["attachments"].push_back(
          {{"spec", {{"vmId", a.Spec.VMID}, {"diskId", a.Spec.DiskID}}},
           {"status", {{"id", a.Status.ID}}}});
    }
    run.atts.push_back(a);
  }
  auto chain = [](const auto& start, const nlohmann::json& wanted, auto& lists) {
    lists = {start};
    for (const auto& r : start) {
      bool stays = false;
      for (const nlohmann::json& w : wanted) stays = stays || w["status"]["id"] == r.Status.ID;
      if (stays) continue;
      auto next = lists.back();
      std::erase(next, r);
      lists.push_back(std::move(next));
    }
  };
  chain(run.vms, run.desired["vms"], run.vmLists);
  chain(run.atts, run.desired["attachments"], run.attLists);
  return run;
}

// What a state file holds, read by the agent's own reader; a failure to read
// it is a failure of the test.
template <typename Record>
std::vector<Record> stored(const std::string& path) {
  Result<std::vector<Record>> records = statefile::UnmarshalList<Record>(ReadAll(path));
  if (!records) {
    ADD_FAILURE() << path << ": " << records.error().message() << "\n" << ReadAll(path);
    return {};
  }
  return *records;
}

// How many records of start the records lack, when they are start without
// some of its dropped records (those not in wanted), in start's order; else
// -1. The stops of dropped VMs end in no set order, so their records leave
// the VM state file in any order, one whole write at a time.
int droppedFrom(const std::vector<ComputeVM>& start, const nlohmann::json& wanted,
                const std::vector<ComputeVM>& records) {
  size_t j = 0;
  for (const ComputeVM& r : start) {
    if (j < records.size() && records[j] == r) {
      ++j;
      continue;
    }
    bool stays = false;
    for (const nlohmann::json& w : wanted) stays = stays || w["status"]["id"] == r.Status.ID;
    if (stays) return -1;
  }
  return j == records.size() ? static_cast<int>(start.size() - records.size()) : -1;
}

// Which list of lists the records are, or -1.
template <typename Record>
int indexIn(const std::vector<std::vector<Record>>& lists, const std::vector<Record>& records) {
  for (size_t i = 0; i < lists.size(); ++i) {
    if (lists[i] == records) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(StateFilesProcess, KilledWhileRewritingTheStateFilesLeavesOneWholeListEachTime) {
  hostsim::Sim sim(dir_ / "units");
  fs::create_directories(work());
  h_.SetDesired("{}");
  const std::string url = h_.StartCpl();
  ASSERT_FALSE(url.empty());
  const std::string cfg = config(url, 600000);
  const std::string vmsPath = work() + "/vms.yml";
  const std::string attsPath = work() + "/attachments.yml";
  const unsigned seed = std::random_device()();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);

  // Sets up run n: the state files hold its first lists, the control plane
  // lists what it keeps. A temporary file left by a killed run stays.
  auto prepare = [&](int n) {
    AgentRun run = makeRun(rng, n);
    testsupport::WriteFile(vmsPath, statefile::MarshalList(run.vms).value());
    testsupport::WriteFile(attsPath, statefile::MarshalList(run.atts).value());
    h_.SetDesired(run.desired.dump());
    return run;
  };

  // One whole pass first, unkilled: it writes every list of the chain, and
  // its length bounds the moments of the kills.
  AgentRun first = prepare(0);
  auto began = std::chrono::steady_clock::now();
  h_.StartAgent(cfg);
  ASSERT_TRUE(h_.WaitOut("msg=\"vm sync tick ok\"")) << h_.Out();
  ASSERT_TRUE(h_.WaitOut("msg=\"attachment sync tick ok\"")) << h_.Out();
  auto pass = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  ASSERT_EQ(h_.StopAgent(), 0);
  EXPECT_EQ(stored<ComputeVM>(vmsPath), first.vmLists.back());
  EXPECT_EQ(stored<ComputeAttachment>(attsPath), first.attLists.back());

  constexpr int kKills = 300;
  std::uniform_int_distribution<int64_t> moment(0, pass.count());
  int midWrite = 0;  // kills that left a new temporary file behind
  int partway = 0;   // kills after which a file held neither the first nor the last list
  for (int n = 1; n <= kKills; ++n) {
    SCOPED_TRACE(fmt::format("run {}", n));
    AgentRun run = prepare(n);
    auto tmps = [&] { return fs::exists(vmsPath + ".tmp") || fs::exists(attsPath + ".tmp"); };
    const bool leftBefore = tmps();
    h_.StartAgent(cfg);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));  // the random moment
    h_.Agent().Signal(SIGKILL);
    EXPECT_FALSE(h_.Agent().Wait());  // killed, not exited
    if (!leftBefore && tmps()) ++midWrite;

    // Each file holds the list before or after the write that was under way:
    // a record is logged as deleted once its write is done.
    const std::string log = h_.Out();
    struct File {
      int at = 0;
      int logged = 0;
      size_t lists = 0;
    };
    const File files[] = {
        {droppedFrom(run.vms, run.desired["vms"], stored<ComputeVM>(vmsPath)),
         CountOf(log, "msg=\"vm deleted\""), run.vmLists.size()},
        {indexIn(run.attLists, stored<ComputeAttachment>(attsPath)),
         CountOf(log, "msg=\"attachment deleted\""), run.attLists.size()},
    };
    for (const File& f : files) {
      ASSERT_GE(f.at, 0) << ReadAll(vmsPath) << ReadAll(attsPath) << log;
      EXPECT_TRUE(f.at == f.logged || f.at == f.logged + 1)
          << "list " << f.at << ", " << f.logged << " deletions logged\n"
          << log;
      if (f.at > 0 && f.at + 1 < static_cast<int>(f.lists)) ++partway;
    }
    EXPECT_FALSE(Has(log, " store read\"")) << log;
    EXPECT_FALSE(Has(log, " store unmarshal\"")) << log;
    EXPECT_FALSE(Has(log, "set aside")) << log;
    if (HasFailure()) break;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(work())) {
    EXPECT_FALSE(Has(e.path().filename().string(), ".unreadable.")) << e.path();
  }
  // The kills did land while files were being rewritten, not only before or after.
  EXPECT_GT(midWrite, 0);
  EXPECT_GT(partway, 0);
  RecordProperty("killsMidWrite", midWrite);
  RecordProperty("killsPartway", partway);
}

TEST_F(StateFilesProcess, AFifoAtTheVMStateFileNeitherHangsThePassNorTheShutdown) {
  fs::create_directories(work());
  ASSERT_EQ(mkfifo((work() + "/vms.yml").c_str(), 0600), 0);  // nobody ever writes to it
  h_.SetDesired(R"({"vms": [], "attachments": []})");
  const std::string url = h_.StartCpl();
  ASSERT_FALSE(url.empty());
  h_.StartAgent(config(url, 600000));
  ASSERT_TRUE(h_.WaitOut("msg=\"vm sync tick ok\"")) << h_.Out();
  EXPECT_TRUE(Has(h_.Out(), "level=WARN msg=\"vm store read\" err=\"read " + work() +
                                "/vms.yml: not a regular file (FIFO)\""))
      << h_.Out();
  EXPECT_EQ(h_.StopAgent(), 0);
  EXPECT_TRUE(Has(h_.Out(), "msg=\"compute stopped\"")) << h_.Out();
}

TEST_F(StateFilesProcess, AnEndlessConfigFileIsAConfigError) {
  for (const std::string& path : {std::string("/dev/zero"), dir_ / "fifo"}) {
    SCOPED_TRACE(path);
    if (path != "/dev/zero") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    h_.StartAgent(path);
    std::optional<int> status = h_.Agent().Wait();
    ASSERT_TRUE(status) << h_.Out();
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(Has(h_.Out(), "level=ERROR msg=\"config load failed\" err=\"read config: read " +
                                  path + ": not a regular file ("))
        << h_.Out();
  }
}

}  // namespace
}  // namespace compute
