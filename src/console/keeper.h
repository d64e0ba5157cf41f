// The console keeper: one thread that keeps the console of every VM the agent
// holds within a bound, cutting its front off as the guest writes on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "domain/held_inbox.h"
#include "domain/records.h"
#include "domain/vm_dir.h"

namespace compute::console {

// Watches each held VM's directory with inotify and looks at the console's
// size when it was written, at most once a gap (kGap) per VM, so that it stays
// within the bound plus what the guest writes in a gap. A console is cut only
// when it is the file the VM's QEMU opened and appends to (see TrimFront); one
// written otherwise (a QEMU started without the bound) is left alone until
// the VM's next start, and so is one with other names, one renamed into place,
// one that another process than the VM's QEMU serves, and one on a file system
// that cannot cut. Every outcome is logged once per console file. The
// destructor stops the thread and waits for it.
class Keeper {
 public:
  // The least time between two looks at one VM's console. In between, the
  // watch leaves out writes, so a guest writing by the byte costs a few
  // wake-ups a gap.
  static constexpr std::chrono::milliseconds kGap{100};

  // Starts the thread for VMs under workDirRoot, maxBytes > 0; the gaps are
  // measured on clock. Fails when inotify or the wake-up descriptor cannot be
  // had.
  static Result<std::unique_ptr<Keeper>> Start(std::string workDirRoot, int64_t maxBytes,
                                               base::Clock& clock = base::RealClock());
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The VMs the host holds now: their directories are watched from now on and
  // those of VMs no longer named are not. Returns at once; the thread does
  // the work. Safe from any thread.
  void SetHeld(const std::vector<domain::ComputeVM>& held);

  // How often the thread has looked at a console so far, the measure of its
  // work. Safe from any thread.
  int64_t Checks() const { return checks_.load(std::memory_order_relaxed); }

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
  // The VM's QEMU: the owner of the QMP socket first found holding the
  // console, and that file. A QEMU opens one console, so until it lets go of
  // this one (it ended), no other file and no other owner is its.
  struct Writer {
    pid_t pid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct Entry {
    domain::VMDir dir;
    int wd = -1;  // -1: not watched (yet, or no more)
    bool watchWarned = false;
    std::optional<Verdict> verdict = {};
    std::optional<Writer> writer = {};
    bool renamedOnto = false;  // the console came by a rename, not made by its QEMU
    base::TimePoint checkedAt = base::TimePoint::min();
    // While set, the watch leaves writes out; the console is looked at then.
    std::optional<base::TimePoint> due = {};
  };

  Keeper(std::string workDirRoot, int64_t maxBytes, base::Clock& clock, base::UniqueFd inotify);
  void run();
  void apply(std::vector<std::string> owners);
  void watch(const std::string& ownerID, Entry& e);
  // Watches the directory for the events in mask; false (said once) when it
  // cannot be watched, and then it is not.
  bool setMask(const std::string& ownerID, Entry& e, uint32_t mask);
  // Reads the queued events: what they tell of the consoles' names is taken
  // at once; the VMs written to are touched (touchDrained) after.
  void drainEvents();
  void touchDrained();
  // Something was written in the directory: a look now, or at the gap's end.
  void touch(const std::string& ownerID, Entry& e);
  // Looks at the consoles whose gap has ended, watching their writes again.
  void lookDue();
  void check(const std::string& ownerID, Entry& e);
  // Whether the console with st may be cut, judging each file once.
  bool mayCut(const std::string& ownerID, Entry& e, const struct stat& st);
  // Leaves the console alone for as long as it lives, saying why; false.
  bool leave(const std::string& ownerID, Verdict& v, const std::string& reason);

  const std::string workDirRoot_;
  const int64_t maxBytes_;
  base::Clock& clock_;
  base::UniqueFd inotify_;
  domain::HeldInbox inbox_;  // a new list, or the stop
  // Only the thread touches these.
  std::map<std::string, Entry> entries_;
  std::unordered_map<int, std::string> ownerOfWatch_;
  std::set<std::string> touched_;  // owners with events not acted on yet

  std::atomic<int64_t> checks_ = 0;
  std::thread thread_;
};

}  // namespace compute::console
