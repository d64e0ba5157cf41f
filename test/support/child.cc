/*
 * Starts programs with posix_spawnp, signals and reaps them, and offers the polling loop that
 * bounded waits rest on. A Child owns its pid until Wait reaps it or the destructor kills it. Once
 * reaped_ is set the pid is no longer signalled, as the kernel may give it to another process.
 * MustRun goes another way, through base::RunProgram.
 */
#include "support/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "base/subprocess.h"

extern char** environ;

namespace compute::testsupport {

std::string BuildDir() {
  const char* dir = getenv("COMPUTE_BUILD_DIR");
  return dir ? dir : ".";
}

Child::Child(const std::vector<std::string>& argv, const std::string& outPath,
             const std::string& errPath, const std::vector<std::string>& extraEnv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // A child inherits its parent's signal mask. The empty one lets a signal that is blocked in the
  // test's thread still reach the child.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra variables go first: where a name stands twice, glibc's getenv finds the first entry,
  // so they win over the inherited ones. The pointers are taken only once envStore is full, as
  // growing it would move the strings.
  std::vector<std::string> envStore(extraEnv);
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

void Child::Signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds bound) {
  // After a successful reap, another Wait skips waitpid, which would fail for that pid, and
  // answers from status_. A timeout leaves reaped_ false, so the caller can wait again.
  bool done = reaped_ || WaitFor(
                             [&] {
                               pid_t r = ::waitpid(pid_, &status_, WNOHANG);
                               return r == pid_;
                             },
                             bound);
  if (!done) return std::nullopt;
  reaped_ = true;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

std::string MustRun(const std::vector<std::string>& argv, std::string_view input) {
  base::RunResult r = base::RunProgram(argv, input);
  // A fatal failure: one in SetUp skips the test.
  if (r.error) [&] { FAIL() << argv[0] << ": " << r.error->message() << "\n" << r.output; }();
  return r.output;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Tested before the deadline, so cond runs at least once even with a bound of zero, and once
    // more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace compute::testsupport
