/*
 * Reads a process's descriptors from procfs, and runs qemu-io to try a write against an image's
 * lock. HasOpen is a plain search over what OpenFiles returns.
 */
#include "support/held_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/subprocess.h"

namespace compute::testsupport {

namespace fs = std::filesystem;

std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const fs::directory_entry& fd :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    fs::path target = fs::read_symlink(fd.path(), linkError);
    // A descriptor that closes between the listing and the readlink gives an error here and is
    // left out.
    if (!linkError) out.push_back(target.string());
  }
  return out;
}

bool HasOpen(pid_t pid, const std::string& path) {
  std::vector<std::string> open = OpenFiles(pid);
  return std::find(open.begin(), open.end(), path) != open.end();
}

std::string WriteAsAnotherProcess(const std::string& path) {
  const std::vector<std::string> argv = {"qemu-io", "-f", "raw", "-c", "write 0 512", path};
  base::RunResult run = base::RunProgram(argv);
  // Success needs both a run without error and qemu-io's own line for the full 512 bytes.
  if (!run.error && run.output.find("wrote 512/512 bytes") != std::string::npos) return "";
  return (run.error ? run.error->message() : "exit status 0") + ": " + run.output;
}

}  // namespace compute::testsupport
