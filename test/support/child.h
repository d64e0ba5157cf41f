// Test support: a child process with its output in files, and waiting for
// conditions with generous bounds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace compute::testsupport {

// The directory the build put its programs in (COMPUTE_BUILD_DIR).
std::string BuildDir();

// A started program; stdout and stderr go to the files given. The destructor
// kills it (SIGKILL) if it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outPath,
        const std::string& errPath, const std::vector<std::string>& extraEnv = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status, or nullopt when it did not end within the bound (or died of a signal).
  std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs argv to its end through the product's program runner and returns its
// output; a failure to start or a non-zero exit is a fatal failure of the test.
std::string MustRun(const std::vector<std::string>& argv, std::string_view input = {});

// Polls cond every 20 ms until it holds or the bound passes; true when it held.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace compute::testsupport
