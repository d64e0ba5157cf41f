// One VM start taken apart: qemu::StartVM with real QEMU under software
// emulation (-accel tcg), under the service-manager stand-ins, on a blank
// 64 MB base image (QEMU runs and idles in its firmware). Per start it takes
//   qemu-img create, openssl passwd, genisoimage, systemd-run
//           each program's own time, from the timing stand-ins
//           (bench/timed_child.cc) put first on PATH in front of them
//   qemu    from systemd-run's return (the stand-in returns once QEMU's exec
//           has happened, so this is QEMU from its exec) to qmp.sock bound
//   ready   from qmp.sock bound to StartVM's return, right after QMP
//           answered "running"
//   StartVM the whole call
// and then stops and removes the VM (qemu::StopVM). The parts come from starts
// with the timing stand-ins, whose own start adds to StartVM; StartVM and ready
// are taken again in as many starts without them. Prints the median, least and
// greatest of each over the runs.
//
// Usage: start_bench [--runs N]   (from the build directory's bench/)
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/subprocess.h"
#include "hostsim/sim_env.h"
#include "qemu/process.h"
#include "support/env.h"
#include "support/files.h"
#include "support/sample_vm.h"

namespace {

namespace fs = std::filesystem;
using namespace compute;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the stand-ins'

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Clock::time_point fromNs(long long ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// Notes the moment an entry named qmp.sock appears in dir (QEMU's bind makes
// it), from a thread that waits for the directory's events.
class BindWatch {
 public:
  explicit BindWatch(const std::string& dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
      std::fprintf(stderr, "start_bench: inotify on %s: %s\n", dir.c_str(), std::strerror(errno));
      std::exit(1);
    }
    thread_ = std::thread([this] { watch(); });
  }
  ~BindWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  BindWatch(const BindWatch&) = delete;
  BindWatch& operator=(const BindWatch&) = delete;

  // When qmp.sock appeared, if it did; stops the watch.
  std::optional<Clock::time_point> Bound() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return bound_;
  }

 private:
  void watch() {
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const Clock::time_point seen = Clock::now();
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && std::strcmp(ev->name, "qmp.sock") == 0) {
          bound_ = seen;
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::optional<Clock::time_point> bound_;
  std::thread thread_;
};

// Milliseconds per part of one start.
using Sample = std::map<std::string, double>;

// One start and stop of owner's VM; times is the stand-ins' file, or "" when
// they are not on PATH.
Sample startOnce(const std::string& owner, const std::string& root, const std::string& base,
                 const std::string& times) {
  const std::string dir = root + "/" + owner;
  // Made ahead so that the bind can be watched; StartVM finds it empty, as new.
  fs::create_directories(dir);
  if (!times.empty()) fs::remove(times);
  BindWatch bind(dir);
  const Clock::time_point begin = Clock::now();
  Result<domain::ComputeVM> started =
      qemu::StartVM(testsupport::SampleVM(owner), base, root, base::RealClock(), {.Emulate = true});
  const Clock::time_point end = Clock::now();
  const std::optional<Clock::time_point> bound = bind.Bound();
  const bool stopped = qemu::StopVM(owner, root);
  if (!started) {
    std::fprintf(stderr, "start_bench: start %s: %s\n", owner.c_str(),
                 started.error().message().c_str());
    std::exit(1);
  }
  if (!stopped) std::fprintf(stderr, "start_bench: stop %s did not finish\n", owner.c_str());
  if (!bound) {
    std::fprintf(stderr, "start_bench: %s ran without its qmp.sock being seen\n", owner.c_str());
    std::exit(1);
  }
  Sample s;
  s["StartVM"] = msBetween(begin, end);
  s["ready"] = msBetween(*bound, end);
  if (times.empty()) return s;
  std::stringstream lines(testsupport::ReadAll(times));
  std::string name;
  long long from = 0;
  long long to = 0;
  while (lines >> name >> from >> to) {
    s[name] = msBetween(fromNs(from), fromNs(to));
    if (name == "systemd-run") s["qemu"] = msBetween(fromNs(to), *bound);
  }
  return s;
}

struct Spread {
  double median = 0;
  double least = 0;
  double greatest = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

void report(const std::vector<Sample>& samples, const std::string& key, const std::string& label) {
  std::vector<double> v;
  for (const Sample& s : samples) {
    auto it = s.find(key);
    if (it != s.end()) v.push_back(it->second);
  }
  if (v.empty()) {
    std::printf("  %-44s (not seen)\n", label.c_str());
    return;
  }
  const Spread sp = spread(v);
  std::printf("  %-44s %8.1f  [%7.1f .. %7.1f]\n", label.c_str(), sp.median, sp.least, sp.greatest);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: start_bench [--runs N]\n");
      return 2;
    }
  }
  if (runs < 1) runs = 1;
  std::error_code ec;
  const fs::path build = fs::canonical("/proc/self/exe", ec).parent_path().parent_path();
  ::setenv("COMPUTE_BUILD_DIR", build.c_str(), 1);
  const std::string timed = (build / "bench/timed").string();
  base::SetLogSink([](std::string_view) {});

  testsupport::TempDir tmp;
  const std::string root = tmp / "root";
  const std::string base = tmp / "base.qcow2";
  fs::create_directories(root);
  const std::vector<std::string> mkBase = {"qemu-img", "create", "-f", "qcow2", base, "64M"};
  if (base::RunResult run = base::RunProgram(mkBase); run.error) {
    std::fprintf(stderr, "start_bench: %s\n",
                 base::ChildError("qemu-img create", run).error().message().c_str());
    return 1;
  }
  hostsim::Sim sim(tmp / "systemd");

  std::vector<Sample> parts;
  {
    testsupport::ScopedEnv path("PATH", testsupport::PathWith(timed));
    testsupport::ScopedEnv times("START_BENCH_TIMES", tmp / "times");
    for (int i = 1; i <= runs; ++i) {
      parts.push_back(startOnce("part" + std::to_string(i), root, base, tmp / "times"));
    }
  }
  std::vector<Sample> plain;
  for (int i = 1; i <= runs; ++i) {
    plain.push_back(startOnce("plain" + std::to_string(i), root, base, ""));
  }

  std::printf("one VM start, real QEMU -accel tcg, %d runs each: median [least .. greatest] ms\n",
              runs);
  std::printf(" with the timing stand-ins:\n");
  report(parts, "qemu-img", "qemu-img create (overlay disk)");
  report(parts, "openssl", "openssl passwd (password hash)");
  report(parts, "genisoimage", "genisoimage (seed image)");
  report(parts, "systemd-run", "systemd-run (stand-in, up to QEMU's exec)");
  report(parts, "qemu", "qemu: exec -> qmp.sock bound");
  report(parts, "ready", "readiness: qmp.sock bound -> \"running\"");
  report(parts, "StartVM", "StartVM");
  std::printf(" without them:\n");
  report(plain, "ready", "readiness: qmp.sock bound -> \"running\"");
  report(plain, "StartVM", "StartVM");
  return 0;
}
