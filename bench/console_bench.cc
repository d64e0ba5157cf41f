// The console keeper against a guest that prints at full speed: a writer
// appends one byte a write to a held VM's console for a few seconds while the
// keeper bounds it at 1 MiB. Prints the keeper thread's CPU time beside the
// writer's own (the reference, measured in the same run), the keeper's looks
// and cuts, and the largest size the console was seen at.
//
// Usage: console_bench [--seconds N]   (the work directory goes under TMPDIR,
// or /tmp, which must cut ranges: ext4 or XFS, not tmpfs)
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "console/keeper.h"

namespace compute {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kBound = 1 << 20;

std::set<pid_t> threads() {
  std::set<pid_t> tids;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/task")) {
    tids.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return tids;
}

// The CPU time thread tid has used: schedstat's first field, in nanoseconds.
std::chrono::nanoseconds cpuOf(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/schedstat", tid));
  int64_t ns = -1;
  in >> ns;
  return std::chrono::nanoseconds(ns);
}

std::chrono::nanoseconds ownCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

int run(int runSeconds) {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = fmt::format("{}/compute-console-bench-XXXXXX", tmp ? tmp : "/tmp");
  if (::mkdtemp(root.data()) == nullptr) {
    fmt::print(stderr, "mkdtemp {}: {}\n", root, std::strerror(errno));
    return 1;
  }
  const std::string dir = root + "/a1";
  fs::create_directories(dir);

  // The VM's "QEMU": this process listens on the QMP socket and appends.
  const std::string sock = dir + "/qmp.sock";
  base::UniqueFd qmp(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  base::UniqueFd console(
      ::open((dir + "/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!qmp || ::bind(qmp.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(qmp.get(), 8) != 0 || !console) {
    fmt::print(stderr, "set up {}: {}\n", dir, std::strerror(errno));
    return 1;
  }

  std::atomic<int64_t> cuts = 0;
  base::SetLogSink([&](std::string_view line) {
    if (line.find("msg=\"vm console trimmed\"") != std::string_view::npos) {
      cuts.fetch_add(1);
    } else {
      fmt::print(stderr, "{}", line);
    }
  });

  const std::set<pid_t> before = threads();
  Result<std::unique_ptr<console::Keeper>> keeper = console::Keeper::Start(root, kBound);
  if (!keeper) {
    fmt::print(stderr, "start the keeper: {}\n", keeper.error().message());
    return 1;
  }
  pid_t tid = 0;
  for (pid_t t : threads()) {
    if (!before.contains(t)) tid = t;
  }
  domain::ComputeVM vm;
  vm.OwnerID = "a1";
  (*keeper)->SetHeld({vm});
  // The first look comes with the watch.
  while ((*keeper)->Checks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(runSeconds);
  const std::chrono::nanoseconds keeperBefore = cpuOf(tid);
  const std::chrono::nanoseconds writerBefore = ownCPU();
  const int64_t checksBefore = (*keeper)->Checks();
  int64_t writes = 0;
  int64_t largest = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 4096; ++i) {
      if (::write(console.get(), "x", 1) != 1) {
        fmt::print(stderr, "write: {}\n", std::strerror(errno));
        return 1;
      }
    }
    writes += 4096;
    struct stat st {};
    if (::fstat(console.get(), &st) == 0 && st.st_size > largest) largest = st.st_size;
  }
  const std::chrono::nanoseconds writer = ownCPU() - writerBefore;
  const std::chrono::nanoseconds keeperCPU = cpuOf(tid) - keeperBefore;
  const std::chrono::nanoseconds wall = std::chrono::steady_clock::now() - start;
  const int64_t checks = (*keeper)->Checks() - checksBefore;
  keeper->reset();
  base::SetLogSink({});
  fs::remove_all(root);

  fmt::print("writes          {} of one byte in {:.2f} s\n", writes, seconds(wall));
  fmt::print("writer CPU      {:.3f} s (the reference)\n", seconds(writer));
  fmt::print("keeper CPU      {:.4f} s: {:.3f} % of a core, {:.3f} % of the writer's\n",
             seconds(keeperCPU), 100 * seconds(keeperCPU) / seconds(wall),
             100 * seconds(keeperCPU) / seconds(writer));
  fmt::print("keeper looks    {} ({:.1f} a second), cuts {}\n", checks,
             static_cast<double>(checks) / seconds(wall), cuts.load());
  fmt::print("console largest {} bytes seen, {:.2f} x the bound of {}\n", largest,
             static_cast<double>(largest) / kBound, kBound);
  return 0;
}

}  // namespace
}  // namespace compute

int main(int argc, char** argv) {
  int seconds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      fmt::print(stderr, "usage: console_bench [--seconds N]\n");
      return 2;
    }
  }
  return compute::run(seconds > 0 ? seconds : 5);
}
