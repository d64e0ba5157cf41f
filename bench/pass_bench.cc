// The CPU side of one steady-state VM pass at host scale: decode the desired
// list, read the state file (twice per pass), plan, encode the report; and
// one store write (marshal). Run with `make bench`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "domain/json.h"
#include "reconcile/reconcile.h"
#include "store/vm_store.h"
#include "store/yaml_reader.h"
#include "store/yaml_writer.h"

namespace compute {
namespace {

std::vector<domain::ComputeVM> makeVMs(int n) {
  std::vector<domain::ComputeVM> vms;
  vms.reserve(n);
  for (int i = 0; i < n; ++i) {
    domain::ComputeVM vm;
    vm.Spec = {.Name = "web-" + std::to_string(i),
               .MemoryMb = 2048,
               .CPUCores = 2,
               .Login = "alice",
               .Password = "correct horse battery staple " + std::to_string(i)};
    vm.Status.ID = "3f2b8c1e-" + std::to_string(100000 + i);
    vm.Status.Port = 10000 + i;
    vm.Status.CreatedAt = "2025-01-31T14:00:00Z";
    vm.Status.Phase = domain::kPhaseDone;
    vm.OwnerID = "tenant-" + std::to_string(i);
    vms.push_back(vm);
  }
  return vms;
}

void BM_DecodeDesiredVMs(benchmark::State& state) {
  std::string body =
      *domain::EncodeList<domain::ComputeVM>(makeVMs(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto vms = domain::DecodeList<domain::ComputeVM>(body);
    benchmark::DoNotOptimize(vms);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeDesiredVMs)->Arg(100)->Arg(1000)->Arg(10000);

void BM_EncodeReport(benchmark::State& state) {
  auto vms = makeVMs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto body = domain::EncodeList<domain::ComputeVM>(vms);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeReport)->Arg(100)->Arg(1000)->Arg(10000);

void BM_ReadStateFile(benchmark::State& state) {
  std::string text =
      *store::MarshalList<domain::ComputeVM>(makeVMs(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto vms = store::UnmarshalList<domain::ComputeVM>(text);
    benchmark::DoNotOptimize(vms);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStateFile)->Arg(100)->Arg(1000)->Arg(10000);

void BM_WriteStateFile(benchmark::State& state) {
  auto vms = makeVMs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = store::MarshalList<domain::ComputeVM>(vms);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteStateFile)->Arg(100)->Arg(1000)->Arg(10000);

// Nothing to start or stop: the pass reads the real state file twice, plans
// and returns; the runner is never called.
struct IdleRunner : reconcile::VMRunner {
  Result<domain::ComputeVM> Start(const domain::ComputeVM& vm) override { return vm; }
  void Stop(const std::string&) override {}
};

void BM_SteadyStateVMPass(benchmark::State& state) {
  auto vms = makeVMs(static_cast<int>(state.range(0)));
  std::string body = *domain::EncodeList<domain::ComputeVM>(vms);
  std::string dir =
      std::filesystem::temp_directory_path() / ("compute-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream file(dir + "/vms.yml");
    file << *store::MarshalList<domain::ComputeVM>(vms);
  }
  store::VMStore vmStore(dir + "/vms.yml");
  IdleRunner runner;
  for (auto _ : state) {
    auto desired = domain::DecodeList<domain::ComputeVM>(body);
    auto local = reconcile::VMTick(*desired, vmStore, runner);
    auto report = domain::EncodeList<domain::ComputeVM>(local);
    benchmark::DoNotOptimize(report);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SteadyStateVMPass)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace compute

int main(int argc, char** argv) {
  compute::base::SetLogSink([](std::string_view) {});  // the pass logs its plan each time
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
