// The CPU side of one steady-state VM pass at host scale: decode the desired
// list, read the state file, plan, encode the report; one store write
// (marshal); and the check of which stored VMs still run. The records are
// shaped like a host's (UUIDs, crypt hashes, both timestamps). Run with
// `make bench`.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/passes.h"
#include "base/log.h"
#include "cplclient/client.h"
#include "host/observer.h"
#include "reconcile/reconcile.h"
#include "statefile/yaml_reader.h"
#include "statefile/yaml_writer.h"
#include "store/vm_store.h"
#include "support/fakes.h"
#include "wire/json.h"
#include "wire/json_paths.h"
#include "wire/json_tree.h"

namespace compute {
namespace {

// The next value of a fixed pseudo-random sequence, so that every run
// benchmarks the same bytes.
uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

// A random (version 4) UUID in lower case, as the control plane makes its IDs.
std::string uuid(uint64_t& state) {
  const uint64_t a = nextRandom(state);
  const uint64_t b = nextRandom(state);
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffff);
}

// A SHA-512 crypt hash as a control plane keeps passwords: "$6$", 16 characters
// of salt, "$", 86 of hash; 106 in all.
std::string cryptHash(uint64_t& state) {
  static constexpr std::string_view kAlphabet =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out = "$6$";
  for (int i = 0; i < 16 + 1 + 86; ++i) {
    out += i == 16 ? '$' : kAlphabet[nextRandom(state) % kAlphabet.size()];
  }
  return out;
}

// n VMs shaped like the records a host holds: UUIDs as IDs and owner IDs, a
// crypt hash as the password, both timestamps; about 400 bytes each on the
// wire.
std::vector<domain::ComputeVM> makeVMs(int n) {
  std::vector<domain::ComputeVM> vms;
  vms.reserve(n);
  uint64_t random = 42;
  for (int i = 0; i < n; ++i) {
    domain::ComputeVM vm;
    vm.Spec = {.Name = "web-" + std::to_string(i),
               .MemoryMb = 2048,
               .CPUCores = 2,
               .Login = "alice",
               .Password = cryptHash(random)};
    vm.Status.ID = uuid(random);
    vm.Status.Port = 10000 + i;
    vm.Status.CreatedAt =
        fmt::format("2025-01-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 28, i % 24, i % 60, (7 * i) % 60);
    vm.Status.UpdatedAt =
        fmt::format("2025-02-{:02}T{:02}:{:02}:{:02}.{:06}Z", 1 + i % 28, (5 * i) % 24,
                    (3 * i) % 60, (11 * i) % 60, nextRandom(random) % 1000000);
    vm.Status.Phase = domain::kPhaseDone;
    vm.OwnerID = uuid(random);
    vms.push_back(vm);
  }
  return vms;
}

// The records the rows used before: short made-up texts, no update time.
std::vector<domain::ComputeVM> makeShortVMs(int n) {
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

// Page faults of this process so far (each costs microseconds on a VM).
int64_t minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// decode(body) once per iteration, with bytes per second and faults per
// iteration.
template <typename Decode>
void decodeDesiredVMs(benchmark::State& state, Decode decode) {
  std::string body =
      *wire::EncodeList<domain::ComputeVM>(makeVMs(static_cast<int>(state.range(0))));
  const int64_t faults = minorFaults();
  for (auto _ : state) {
    auto vms = decode(body);
    benchmark::DoNotOptimize(vms);
  }
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minorFaults() - faults),
                                                benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_DecodeDesiredVMs(benchmark::State& state) {
  decodeDesiredVMs(state,
                   [](std::string_view body) { return wire::DecodeList<domain::ComputeVM>(body); });
}
BENCHMARK(BM_DecodeDesiredVMs)->Arg(100)->Arg(1000)->Arg(10000);

// The full reader alone, as every list was read before the quick scanner.
void BM_DecodeDesiredVMsFullReader(benchmark::State& state) {
  decodeDesiredVMs(state, [](std::string_view body) {
    return wire::json_paths::DecodeFull<domain::ComputeVM>(body, SIZE_MAX);
  });
}
BENCHMARK(BM_DecodeDesiredVMsFullReader)->Arg(100)->Arg(1000)->Arg(10000);

template <typename Encode>
void encodeReport(benchmark::State& state, Encode encode) {
  auto vms = makeVMs(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  const int64_t faults = minorFaults();
  for (auto _ : state) {
    std::string body = encode(vms);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minorFaults() - faults),
                                                benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_EncodeReport(benchmark::State& state) {
  encodeReport(state, [](std::span<const domain::ComputeVM> vms) {
    return *wire::EncodeList<domain::ComputeVM>(vms);
  });
}
BENCHMARK(BM_EncodeReport)->Arg(100)->Arg(1000)->Arg(10000);

// The document tree the report was built as before, for comparison.
void BM_EncodeReportDocumentTree(benchmark::State& state) {
  encodeReport(state, [](std::span<const domain::ComputeVM> vms) {
    return wire::json_tree::EncodeList<domain::ComputeVM>(vms);
  });
}
BENCHMARK(BM_EncodeReportDocumentTree)->Arg(100)->Arg(1000)->Arg(10000);

// The state file through libyaml, as any text that is not the writer's own
// layout is read.
void BM_ReadStateFile(benchmark::State& state) {
  std::string text =
      *statefile::MarshalList<domain::ComputeVM>(makeVMs(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto vms = statefile::UnmarshalListFull<domain::ComputeVM>(text);
    benchmark::DoNotOptimize(vms);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStateFile)->Arg(100)->Arg(1000)->Arg(10000);

// The state file as the pass reads it: the writer's own layout, which the
// quick reader takes.
void BM_ReadStateFileWrittenLayout(benchmark::State& state) {
  std::string text =
      *statefile::MarshalList<domain::ComputeVM>(makeVMs(static_cast<int>(state.range(0))));
  statefile::ReadPath path = statefile::ReadPath::kFull;
  for (auto _ : state) {
    auto vms = statefile::UnmarshalList<domain::ComputeVM>(text, path);
    benchmark::DoNotOptimize(vms);
  }
  if (path != statefile::ReadPath::kWrittenLayout) state.SkipWithError("the quick reader declined");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStateFileWrittenLayout)->Arg(100)->Arg(1000)->Arg(10000);

void BM_WriteStateFile(benchmark::State& state) {
  auto vms = makeVMs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = statefile::MarshalList<domain::ComputeVM>(vms);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteStateFile)->Arg(100)->Arg(1000)->Arg(10000);

// The control plane of a steady host: the same list each GET, decoded from
// its body as the client decodes it; each report encoded as the client
// encodes it, and kept.
struct WireLists : cplclient::Lists {
  std::string body;
  mutable std::string report;
  Result<> GetVMs(std::vector<domain::ComputeVM>& vms) const override {
    return wire::DecodeListInto<domain::ComputeVM>(body, vms);
  }
  Result<> PutVMs(std::span<const domain::ComputeVM> vms) const override {
    return wire::EncodeListInto<domain::ComputeVM>(vms, report);
  }
  Result<> GetAttachments(std::vector<domain::ComputeAttachment>&) const override { return {}; }
  Result<> PutAttachments(std::span<const domain::ComputeAttachment>) const override { return {}; }
};

// The agent's VM pass, one after another over vms, desired and held alike,
// with nothing to start or stop: the pass reads the real state file, plans
// and reports; the runner is never called and every held VM runs. Fresh: a
// new pass each time, which keeps nothing from the last one. The store keeps
// its read of a file unchanged for settle: zero stands for a host whose state
// file has not changed for a while, as in a steady state; the default, for a
// file just written, which every read parses again.
void steadyPass(benchmark::State& state, const std::vector<domain::ComputeVM>& vms,
                std::chrono::nanoseconds settle, bool fresh = false) {
  WireLists cpl;
  cpl.body = *wire::EncodeList<domain::ComputeVM>(vms);
  std::string dir =
      std::filesystem::temp_directory_path() / ("compute-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream file(dir + "/vms.yml");
    file << *statefile::MarshalList<domain::ComputeVM>(vms);
  }
  store::VMStore vmStore(dir + "/vms.yml", base::RealFileWriter(), settle);
  testsupport::FakeVMRunner runner;
  testsupport::FakeHost host;
  const agent::VMPassParts parts{.cpl = cpl, .store = vmStore, .runner = runner, .observer = host};
  agent::VMPass kept(parts);
  const int64_t faults = minorFaults();
  for (auto _ : state) {
    const agent::PassReport report = fresh ? agent::VMPass(parts).Run() : kept.Run();
    if (report.Outcome != agent::PassOutcome::kOk || report.Held != vms.size()) {
      state.SkipWithError("the pass did not hold every vm");
      break;
    }
  }
  if (!runner.calls.empty()) state.SkipWithError("the pass started or stopped a vm");
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minorFaults() - faults),
                                                benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cpl.body.size()));
  std::filesystem::remove_all(dir);
}

void BM_SteadyStateVMPass(benchmark::State& state) {
  steadyPass(state, makeVMs(static_cast<int>(state.range(0))), store::kSettleTime);
}
BENCHMARK(BM_SteadyStateVMPass)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The state file as a steady host has it: unchanged for long, so the store
// keeps its read.
void BM_SteadyStateVMPassSettledFile(benchmark::State& state) {
  steadyPass(state, makeVMs(static_cast<int>(state.range(0))), std::chrono::nanoseconds(0));
}
BENCHMARK(BM_SteadyStateVMPassSettledFile)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The records the row used to pass: short texts, one timestamp.
void BM_SteadyStateVMPassShortRecords(benchmark::State& state) {
  steadyPass(state, makeShortVMs(static_cast<int>(state.range(0))), store::kSettleTime);
}
BENCHMARK(BM_SteadyStateVMPassShortRecords)->Arg(1000)->Unit(benchmark::kMillisecond);

// The settled file's pass with every list and set made anew, as the loop ran
// it before it kept them.
void BM_SteadyStateVMPassFresh(benchmark::State& state) {
  steadyPass(state, makeVMs(static_cast<int>(state.range(0))), std::chrono::nanoseconds(0),
             /*fresh=*/true);
}
BENCHMARK(BM_SteadyStateVMPassFresh)->Arg(1000)->Unit(benchmark::kMillisecond);

// The look at the host at the start of a VM pass (held VMs and strays): every
// VM's QEMU listening on its two sockets, as on a host where all of them run.
void BM_LivenessCheck(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * static_cast<rlim_t>(n) + 64) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * static_cast<rlim_t>(n) + 64);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  auto vms = makeVMs(n);
  std::string root =
      std::filesystem::temp_directory_path() / ("compute-bench-live-" + std::to_string(::getpid()));
  std::vector<int> listeners;
  for (const domain::ComputeVM& vm : vms) {
    const std::string dir = root + "/" + vm.OwnerID;
    std::filesystem::create_directories(dir);
    for (const char* name : {"/qmp.sock", "/monitor.sock"}) {
      const std::string path = dir + name;
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      path.copy(addr.sun_path, sizeof addr.sun_path - 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 1) != 0) {
        state.SkipWithError("cannot listen on a unix socket");
        break;
      }
      listeners.push_back(fd);
    }
  }
  host::HostObserver observer(root);
  for (auto _ : state) {
    host::VMView view = observer.LookAtVMs(vms, vms, /*restartDead=*/true);
    const bool allRun = std::all_of(view.Held.begin(), view.Held.end(),
                                    [](const auto& life) { return life.second.Running; });
    if (view.TableUnread || view.Held.size() != vms.size() || !allRun) {
      state.SkipWithError("a running VM was found dead");
    }
    benchmark::DoNotOptimize(view);
  }
  for (int fd : listeners) ::close(fd);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LivenessCheck)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace compute

int main(int argc, char** argv) {
  compute::base::SetLogSink([](std::string_view) {});  // the pass logs its plan each time
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
