#include "console/keeper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/pidfd.h"
#include "console/trim.h"
#include "console/writer.h"

namespace compute::console {
namespace {

// IN_CREATE tells of a new console at a start, IN_MOVED_TO of one renamed
// into place; these are always watched.
constexpr uint32_t kNamesMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// QEMU writes the console by the byte, each write an event (the disk's too):
// IN_MODIFY is watched only outside a VM's gap.
constexpr uint32_t kWatchMask = kNamesMask | IN_MODIFY;

// The console's file name, as VMDir spells it.
std::string consoleName(const domain::VMDir& dir) {
  const std::string path = dir.ConsoleLog();
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

Result<std::unique_ptr<Keeper>> Keeper::Start(std::string workDirRoot, int64_t maxBytes,
                                              base::Clock& clock) {
  base::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return SysError(errno, "inotify");
  std::unique_ptr<Keeper> k(
      new Keeper(std::move(workDirRoot), maxBytes, clock, std::move(inotify)));
  if (k->inbox_.Fd() < 0) return SysError(errno, "eventfd");
  k->thread_ = std::thread([p = k.get()] { p->run(); });
  return k;
}

Keeper::Keeper(std::string workDirRoot, int64_t maxBytes, base::Clock& clock,
               base::UniqueFd inotify)
    : workDirRoot_(std::move(workDirRoot)),
      maxBytes_(maxBytes),
      clock_(clock),
      inotify_(std::move(inotify)) {}

Keeper::~Keeper() {
  inbox_.Stop();
  if (thread_.joinable()) thread_.join();
}

void Keeper::SetHeld(const std::vector<domain::ComputeVM>& held) { inbox_.Post(held); }

void Keeper::run() {
  for (;;) {
    int timeout = -1;
    for (const auto& [owner, e] : entries_) {
      if (!e.due) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*e.due - clock_.Now());
      const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kGap.count()));
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    pollfd fds[2] = {{.fd = inbox_.Fd(), .events = POLLIN, .revents = 0},
                     {.fd = inotify_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      base::LogError("vm consoles no longer bounded", {{"err", SysError(errno, "poll").error()}});
      return;
    }
    if (fds[0].revents != 0) {
      std::optional<std::vector<std::string>> owners;
      if (!inbox_.Take(owners)) return;
      if (owners) apply(std::move(*owners));
    }
    if (fds[1].revents != 0) drainEvents();
    lookDue();
    touchDrained();
    inbox_.SetIncomplete(
        std::ranges::any_of(entries_, [](const auto& entry) { return entry.second.wd < 0; }));
  }
}

void Keeper::apply(std::vector<std::string> owners) {
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (std::binary_search(owners.begin(), owners.end(), it->first)) {
      ++it;
      continue;
    }
    if (it->second.wd >= 0) {
      // Fails harmlessly when the directory went first and took its watch.
      (void)::inotify_rm_watch(inotify_.get(), it->second.wd);
      ownerOfWatch_.erase(it->second.wd);
    }
    it = entries_.erase(it);
  }
  for (const std::string& owner : owners) {
    auto it = entries_.find(owner);
    if (it == entries_.end()) {
      // The loop holds no VM that breaks the identifier rule.
      Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot_, owner);
      if (!dir) continue;
      it = entries_.emplace(owner, Entry{.dir = std::move(*dir)}).first;
    }
    if (it->second.wd < 0) watch(owner, it->second);
  }
}

void Keeper::watch(const std::string& ownerID, Entry& e) {
  if (!setMask(ownerID, e, kWatchMask)) return;
  // It may have grown before the watch, as under an agent started anew.
  check(ownerID, e);
}

bool Keeper::setMask(const std::string& ownerID, Entry& e, uint32_t mask) {
  // Adding a watch again replaces its mask and keeps its descriptor.
  const int wd = ::inotify_add_watch(inotify_.get(), e.dir.Path().c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    if (e.wd >= 0) {
      (void)::inotify_rm_watch(inotify_.get(), e.wd);
      ownerOfWatch_.erase(e.wd);
      e.wd = -1;
    }
    e.due.reset();
    // Before it is said: the next list, even the same one, is taken.
    inbox_.SetIncomplete(true);
    if (!e.watchWarned) {
      base::LogWarn(
          "vm console not watched",
          {{"ownerId", ownerID}, {"err", SysError(err, "watch {}", e.dir.Path()).error()}});
      e.watchWarned = true;
    }
    return false;
  }
  if (wd != e.wd) {
    // The path names another directory now; the old one's watch goes.
    if (e.wd >= 0) {
      (void)::inotify_rm_watch(inotify_.get(), e.wd);
      ownerOfWatch_.erase(e.wd);
    }
    e.wd = wd;
    ownerOfWatch_[wd] = ownerID;
  }
  e.watchWarned = false;
  return true;
}

void Keeper::drainEvents() {
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool overflow = false;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all read
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        overflow = true;
        continue;
      }
      auto owner = ownerOfWatch_.find(ev->wd);
      if (owner == ownerOfWatch_.end()) continue;
      Entry& e = entries_.at(owner->second);
      if ((ev->mask & IN_IGNORED) != 0) {
        // The directory went: watched again if the VM is still held later.
        e.wd = -1;
        e.due.reset();
        ownerOfWatch_.erase(owner);
        continue;
      }
      // Any write counts, the disk's too: the gap holds its events back as well.
      if ((ev->mask & IN_MODIFY) != 0) {
        touched_.insert(owner->second);
        continue;
      }
      if (ev->len == 0 || std::string_view(ev->name) != consoleName(e.dir)) continue;
      // A new console is a new QEMU's: what was learnt of the old one is void
      // even if the file system hands out the same inode again. One renamed
      // into place is no QEMU's.
      e.verdict.reset();
      e.renamedOnto = (ev->mask & IN_MOVED_TO) != 0;
      touched_.insert(owner->second);
    }
  }
  if (overflow) {
    for (auto& [owner, e] : entries_) touched_.insert(owner);
  }
}

void Keeper::touchDrained() {
  // A look drains the queue again; what it finds is touched in the next round.
  while (!touched_.empty()) {
    const std::set<std::string> touched = std::exchange(touched_, {});
    for (const std::string& owner : touched) {
      auto it = entries_.find(owner);
      if (it != entries_.end() && it->second.wd >= 0) touch(owner, it->second);
    }
  }
}

void Keeper::touch(const std::string& ownerID, Entry& e) {
  if (e.due) return;
  if (clock_.Now() >= e.checkedAt + kGap) {
    check(ownerID, e);
    return;
  }
  // Looked at within the gap: the kernel queues nothing of the writes until
  // its end, when one look covers them all.
  if (setMask(ownerID, e, kNamesMask)) e.due = e.checkedAt + kGap;
}

void Keeper::lookDue() {
  const base::TimePoint now = clock_.Now();
  for (auto& [owner, e] : entries_) {
    if (!e.due || *e.due > now) continue;
    e.due.reset();
    // Watched first, so that no write after the look goes unseen.
    if (setMask(owner, e, kWatchMask)) check(owner, e);
  }
}

void Keeper::check(const std::string& ownerID, Entry& e) {
  e.checkedAt = clock_.Now();
  checks_.fetch_add(1, std::memory_order_relaxed);
  const std::string path = e.dir.ConsoleLog();
  struct stat st {};
  // Most events find it within the bound: a stat, nothing opened.
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= maxBytes_) return;
  if (!S_ISREG(st.st_mode)) return;
  // The kernel queues the event of a new name before the call that gave it
  // returns: drained after the stat, the queue tells how the file seen came.
  drainEvents();
  if (!mayCut(ownerID, e, st)) return;
  // Opened only now: the writer's descriptors are looked at without ours.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0) return;
  // A console made anew meanwhile comes with its own event.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return;
  // And so does a name given while it was judged; such a file is judged again.
  drainEvents();
  if (!e.verdict || e.verdict->state != State::kCut || opened.st_nlink > 1) return;
  Result<int64_t> cut = TrimFront(fd.get(), maxBytes_);
  Verdict& v = *e.verdict;
  if (cut) {
    base::LogInfo("vm console trimmed", {{"ownerId", ownerID}, {"bytes", *cut}});
    return;
  }
  if (cut.error().code() == EOPNOTSUPP || cut.error().code() == EINVAL) {
    // Never a copy and a truncation instead: lines written between the two
    // would be lost.
    base::LogWarn("vm console not bounded", {{"ownerId", ownerID}, {"err", cut.error()}});
    v.state = State::kLeave;
  } else if (!v.warned) {
    base::LogWarn("vm console trim failed", {{"ownerId", ownerID}, {"err", cut.error()}});
    v.warned = true;
  }
}

bool Keeper::mayCut(const std::string& ownerID, Entry& e, const struct stat& st) {
  if (!e.verdict || e.verdict->dev != st.st_dev || e.verdict->ino != st.st_ino) {
    e.verdict = Verdict{.dev = st.st_dev, .ino = st.st_ino};
  }
  Verdict& v = *e.verdict;
  if (v.state == State::kLeave) return false;
  // Asked at every cut: a name may be given to the file at any time, and the
  // cut would take the front of what that name shows.
  if (st.st_nlink > 1) return leave(ownerID, v, fmt::format("it has {} links", st.st_nlink));
  if (v.state == State::kCut) return true;
  if (e.renamedOnto) return leave(ownerID, v, "it was renamed onto the console");
  // QEMU listens on its QMP socket itself: the socket's owner is the writer,
  // unless another process took the socket's name.
  Result<pid_t> pid = base::SocketOwner(e.dir.QMPSocket());
  if (pid && e.writer) {
    const Writer& w = *e.writer;
    const bool itsFile = w.dev == st.st_dev && w.ino == st.st_ino;
    // A QEMU opens one console. While the one found first still holds it, a
    // new file or a new listener is not its; once it let go (ended), the
    // next start's QEMU is found afresh.
    if (!itsFile || w.pid != *pid) {
      Result<Hold> held = HoldOf(w.pid, w.dev, w.ino);
      if (held && *held != Hold::kNone) {
        return leave(ownerID, v,
                     w.pid != *pid
                         ? fmt::format("{} listens on its qmp socket, not its qemu {}", *pid, w.pid)
                         : fmt::format("its qemu {} did not open it", w.pid));
      }
    }
  }
  Result<Hold> hold = pid ? HoldOf(*pid, st.st_dev, st.st_ino) : std::unexpected(pid.error());
  // Not final: QEMU opens its console a moment after its QMP socket.
  if (!hold || *hold == Hold::kNone) {
    if (!v.warned) {
      base::LogWarn(
          "vm console writer not found",
          {{"ownerId", ownerID},
           {"err", hold ? Fail("qemu {} does not hold it open", *pid).error() : hold.error()}});
      v.warned = true;
    }
    return false;
  }
  e.writer = Writer{.pid = *pid, .dev = st.st_dev, .ino = st.st_ino};
  if (*hold == Hold::kAppending) {
    v.state = State::kCut;
    return true;
  }
  // Cut under a writer that does not append, the file would get a hole where
  // the writer's offset still points.
  base::LogInfo(
      "vm console not bounded until its next start",
      {{"ownerId", ownerID}, {"pid", *pid}, {"reason", "its qemu does not append to it"}});
  v.state = State::kLeave;
  return false;
}

bool Keeper::leave(const std::string& ownerID, Verdict& v, const std::string& reason) {
  base::LogWarn("vm console not cut", {{"ownerId", ownerID}, {"reason", reason}});
  v.state = State::kLeave;
  return false;
}

}  // namespace compute::console
