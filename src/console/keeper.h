// The console keeper: one thread that keeps the console of every VM the agent
// holds within a bound, cutting its front off as the guest writes on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "domain/records.h"
#include "domain/vm_dir.h"

namespace compute::console {

// Watches each held VM's directory with inotify and looks at the console's
// size on each write to it, so that it stays close to the bound. A console is
// cut only under a QEMU that appends to it (see TrimFront); one written
// otherwise (a QEMU started without the bound) is left alone until the VM's
// next start, and so is one on a file system that cannot cut. Every outcome
// is logged once per console file. The destructor stops the thread and waits
// for it.
class Keeper {
 public:
  // Starts the thread for VMs under workDirRoot, maxBytes > 0. Fails when
  // inotify or the wake-up descriptor cannot be had.
  static Result<std::unique_ptr<Keeper>> Start(std::string workDirRoot, int64_t maxBytes);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The VMs the host holds now: their directories are watched from now on and
  // those of VMs no longer named are not. Returns at once; the thread does
  // the work. Safe from any thread.
  void SetHeld(const std::vector<domain::ComputeVM>& held);

 private:
  // What was learnt of one console file, known by its device and inode.
  enum class State {
    kUnknown,  // its writer is not known yet
    kCut,      // its writer appends: it is cut when it grows past the bound
    kLeave,    // it is left alone for as long as it lives
  };
  struct Verdict {
    dev_t dev = 0;
    ino_t ino = 0;
    State state = State::kUnknown;
    bool warned = false;  // a passing failure was logged already
  };
  struct Entry {
    domain::VMDir dir;
    int wd = -1;  // -1: not watched (yet, or no more)
    bool watchWarned = false;
    std::optional<Verdict> verdict = {};
  };

  Keeper(std::string workDirRoot, int64_t maxBytes, base::UniqueFd inotify, base::UniqueFd wake);
  void run();
  void apply(std::vector<std::string> owners);
  void watch(const std::string& ownerID, Entry& e);
  void readEvents();
  void check(const std::string& ownerID, Entry& e);
  // Whether the console with st may be cut, finding its writer once per file.
  bool mayCut(const std::string& ownerID, Entry& e, const struct stat& st);

  const std::string workDirRoot_;
  const int64_t maxBytes_;
  base::UniqueFd inotify_;
  base::UniqueFd wake_;  // an eventfd: a new list, or the stop
  // Only the thread touches these.
  std::map<std::string, Entry> entries_;
  std::unordered_map<int, std::string> ownerOfWatch_;

  std::mutex mu_;
  std::optional<std::vector<std::string>> pending_;  // guarded by mu_
  std::vector<std::string> lastHeld_;                // guarded by mu_: the last list taken
  bool unwatched_ = false;  // guarded by mu_: a held VM's directory is not watched
  bool stop_ = false;       // guarded by mu_
  std::thread thread_;
};

}  // namespace compute::console
