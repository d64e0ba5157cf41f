#include "base/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"

extern char** environ;

namespace compute::base {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

RunResult RunProgram(std::span<const std::string> argv, std::string_view input) {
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  inRead.reset();
  outWrite.reset();
  if (rc != 0) {
    result.error = Error(fmt::format("exec: \"{}\": {}", argv[0], ErrnoText(rc)), rc);
    return result;
  }

  char buf[8192];
  for (;;) {
    ssize_t n = ::read(outRead.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = Error("wait: " + ErrnoText(errno), errno);
      return result;
    }
  }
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
