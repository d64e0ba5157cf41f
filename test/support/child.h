// Test support: a child process with its output in files, and waiting for
// conditions with generous bounds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace compute::testsupport {

// The directory the build put its programs in (COMPUTE_BUILD_DIR).
std::string BuildDir();

// A fresh directory under the system's temp dir, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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

std::string ReadAll(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
std::vector<std::string> Lines(const std::string& text);

// Polls cond every 20 ms until it holds or the bound passes; true when it held.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace compute::testsupport
