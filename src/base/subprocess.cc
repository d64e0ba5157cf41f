#include "base/subprocess.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "text/trim.h"

extern char** environ;

namespace compute::base {

std::string_view TrimSpace(std::string_view text) { return text::Trim(text); }

namespace {

// What the service manager hands the agent alone: a child that inherited the
// notification socket could send to it (systemctl does on some failures), and
// the manager would log each such message as coming from the wrong process.
constexpr std::string_view kAgentOnlyVariables[] = {
    "NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="};

// Our environment without the agent's own variables, for one child.
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (std::ranges::none_of(kAgentOnlyVariables,
                             [&](std::string_view v) { return entry.starts_with(v); })) {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  return env;
}

std::mutex overridesMu;
std::map<std::string, std::chrono::milliseconds, std::less<>>& overrides() {
  static std::map<std::string, std::chrono::milliseconds, std::less<>> m;
  return m;
}

std::string_view baseName(std::string_view program) {
  size_t slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

// Whether pid has exited, without reaping it: while it is unreaped its pid
// and process group id cannot be reused, so signalling the group stays safe.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

// Reads the child's output and watches it until both the output has ended and
// the child has exited, or until the deadline; true when both happened.
bool collect(pid_t pid, int pidfd, int out, bool& outOpen, std::string& output,
             std::chrono::steady_clock::time_point deadline) {
  char buf[8192];
  for (;;) {
    bool exited = hasExited(pid);
    if (!outOpen && exited) return true;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2];
    nfds_t n = 0;
    if (outOpen) fds[n++] = {.fd = out, .events = POLLIN, .revents = 0};
    if (!exited && pidfd >= 0) fds[n++] = {.fd = pidfd, .events = POLLIN, .revents = 0};
    // Without a pidfd the child's exit is looked for every 50 ms.
    int wait = static_cast<int>(std::min<int64_t>(left.count(), pidfd >= 0 ? INT32_MAX : 50));
    if (::poll(fds, n, wait) < 0 && errno != EINTR) return false;
    if (!outOpen || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(out, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      outOpen = false;
      continue;
    }
    output.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

std::chrono::milliseconds TimeLimit(std::string_view program) {
  program = baseName(program);
  {
    std::lock_guard lock(overridesMu);
    if (auto it = overrides().find(program); it != overrides().end()) return it->second;
  }
  for (const HostProgram& p : kHostPrograms) {
    if (p.Name == program) return p.Limit;
  }
  return kDefaultTimeLimit;
}

namespace {

// execvp's search list when PATH is unset.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindOnPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    return isExecutableFile(std::string(name)) ? std::string(name) : "";
  }
  const char* env = std::getenv("PATH");
  std::string_view rest = env != nullptr ? std::string_view(env) : kDefaultPath;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty element stands for the working directory.
    std::string candidate = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
    if (isExecutableFile(candidate)) return dir.empty() ? "./" + candidate : candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

ScopedTimeLimit::ScopedTimeLimit(std::string program, std::chrono::milliseconds limit)
    : program_(std::move(program)) {
  std::lock_guard lock(overridesMu);
  auto& m = overrides();
  if (auto it = m.find(program_); it != m.end()) previous_ = it->second;
  m[program_] = limit;
}

ScopedTimeLimit::~ScopedTimeLimit() {
  std::lock_guard lock(overridesMu);
  if (previous_) {
    overrides()[program_] = *previous_;
  } else {
    overrides().erase(program_);
  }
}

RunResult RunProgram(std::span<const std::string> argv, std::string_view input) {
  return RunProgram(argv, input, TimeLimit(argv.empty() ? std::string_view() : argv[0]));
}

RunResult RunUserUnit(std::string_view verb, const std::string& unit,
                      std::chrono::milliseconds more) {
  const std::vector<std::string> argv = {"systemctl", "--user", std::string(verb), unit};
  return RunProgram(argv, "", TimeLimit("systemctl") + more);
}

RunResult RunProgram(std::span<const std::string> argv, std::string_view input,
                     std::chrono::milliseconds limit) {
  RunResult result;
  if (argv.empty()) {
    result.error = Error("exec: no command");
    return result;
  }
  int outPipe[2];
  int inPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.error = Error("pipe: " + ErrnoText(errno), errno);
    return result;
  }
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    result.error = Error("pipe: " + ErrnoText(errno), errno);
    return result;
  }
  UniqueFd inRead(inPipe[0]), inWrite(inPipe[1]);
  // The input is small (far below the pipe's capacity): write it all before the
  // child starts, so that the child never meets a half-written pipe.
  if (input.size() > 65536 || WriteAll(inWrite.get(), input) != 0) {
    result.error = Error("write input: input too large for the pipe");
    return result;
  }
  inWrite.reset();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // the agent ignores it; the child must not inherit that
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own: on time-out everything it started ends with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env = childEnvironment();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  inRead.reset();
  outWrite.reset();
  if (rc != 0) {
    result.error = Error(fmt::format("exec: \"{}\": {}", argv[0], ErrnoText(rc)), rc);
    return result;
  }

  const auto start = std::chrono::steady_clock::now();
  // glibc 2.36's <sys/pidfd.h> lacks C linkage. The fd (close-on-exec) may not come (old
  // kernel, no fds left), and then the exit is polled.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool outOpen = true;
  // Beyond a year is no limit at all; it also keeps the sum from overflowing.
  const auto deadline = limit < std::chrono::hours(24 * 365)
                            ? start + limit
                            : std::chrono::steady_clock::time_point::max();
  bool finished = collect(pid, pidfd.get(), outRead.get(), outOpen, result.output, deadline);
  if (!finished) {
    ::kill(-pid, SIGTERM);
    const bool ended = collect(pid, pidfd.get(), outRead.get(), outOpen, result.output,
                               std::chrono::steady_clock::now() + kKillGrace);
    // Whatever of the group outlived SIGTERM ends now, even once the child and
    // the output have: the unreaped child keeps the group's id from reuse.
    ::kill(-pid, SIGKILL);
    if (!ended) {
      // A descendant that left the group may hold the output open for good:
      // this wait is bounded too.
      (void)collect(pid, pidfd.get(), outRead.get(), outOpen, result.output,
                    std::chrono::steady_clock::now() + kKillGrace);
    }
    result.error = Error("timed out after " + FormatDuration(limit), ETIMEDOUT);
    // Unkillable (stuck in the kernel): left unreaped rather than waited for.
    if (!hasExited(pid)) return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (!result.error) result.error = Error("wait: " + ErrnoText(errno), errno);
      return result;
    }
  }
  if (result.error) return result;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    result.error = Error("signal: " + name);
  }
  return result;
}

std::unexpected<Error> ChildError(std::string_view prefix, const RunResult& run) {
  std::string cause = run.error ? run.error->message() : "unknown failure";
  return std::unexpected(Error(fmt::format("{}: {} ({})", prefix, cause, TrimSpace(run.output)),
                               run.error ? run.error->code() : 0));
}

}  // namespace compute::base
