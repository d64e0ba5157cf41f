// Timing stand-in for the start benchmark. Installed under a program's name
// (qemu-img, openssl, genisoimage, systemd-run) in a directory put first on
// PATH, it runs the next program of that name on PATH with the same arguments
// and standard streams, appends "<name> <startNs> <endNs>" (CLOCK_MONOTONIC,
// the same for every process) to $START_BENCH_TIMES, and ends as that program
// ended. The times are the program's own, from just before its fork to just
// after its end; this stand-in's own start is outside them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

long long nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The program of that name on PATH after this stand-in's own directory.
std::string nextOnPath(const std::string& name) {
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec).parent_path();
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (d.empty() || fs::equivalent(d, self, ec)) continue;
    const std::string candidate = d + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = fs::path(argv[0]).filename().string();
  const std::string real = nextOnPath(name);
  if (real.empty()) {
    std::fprintf(stderr, "timed_child: no %s on PATH after its own directory\n", name.c_str());
    return 127;
  }
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  const long long start = nowNs();
  const pid_t child = ::fork();
  if (child < 0) return 126;
  if (child == 0) {
    ::execv(real.c_str(), args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const long long end = nowNs();
  if (const char* log = std::getenv("START_BENCH_TIMES")) {
    const std::string line = name + " " + std::to_string(start) + " " + std::to_string(end) + "\n";
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
