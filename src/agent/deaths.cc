/*
 * Sleeps in poll on one thread, over the inbox and a pidfd per watched QEMU. SetHeld only posts a
 * list; the thread takes it, and apply drops owners no longer held and looks up the QEMU of those
 * not yet watched. A pidfd turns readable when its process ends, which leads to the callback. The
 * watch map is touched on that thread alone, so it needs no lock.
 */
#include "agent/deaths.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/log.h"
#include "base/pidfd.h"
#include "domain/vm_dir.h"

namespace compute::agent {

Result<std::unique_ptr<DeathWatch>> DeathWatch::Start(
    std::string workDirRoot, std::function<void(const std::string& ownerID, pid_t pid)> died) {
  std::unique_ptr<DeathWatch> w(new DeathWatch(std::move(workDirRoot), std::move(died)));
  if (w->inbox_.Fd() < 0) return SysError(errno, "eventfd");
  // The thread keeps a raw pointer: the object stays in place while its unique_ptr moves, and the
  // destructor joins before the members go.
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

DeathWatch::DeathWatch(std::string workDirRoot, std::function<void(const std::string&, pid_t)> died)
    : workDirRoot_(std::move(workDirRoot)), died_(std::move(died)) {}

DeathWatch::~DeathWatch() {
  inbox_.Stop();
  if (thread_.joinable()) thread_.join();
}

void DeathWatch::SetHeld(const std::vector<domain::ComputeVM>& held) { inbox_.Post(held); }

void DeathWatch::run() {
  std::vector<pollfd> fds;
  std::vector<std::string> owners;  // of fds[1...]
  for (;;) {
    fds.assign(1, {.fd = inbox_.Fd(), .events = POLLIN, .revents = 0});
    owners.clear();
    for (const auto& [owner, w] : watched_) {
      fds.push_back({.fd = w.fd.get(), .events = POLLIN, .revents = 0});
      owners.push_back(owner);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      base::LogError("vm deaths no longer watched", {{"err", SysError(errno, "poll").error()}});
      return;
    }
    // Ends are handled before the inbox: apply may erase entries, and this lookup relies on each
    // polled owner still being in the map.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = watched_.find(owners[i - 1]);
      const pid_t pid = it->second.pid;
      // The pidfd of an ended process stays readable, so an entry left here would report the same
      // end at every poll.
      watched_.erase(it);
      // Watched again once a pass holds it with a new QEMU.
      inbox_.SetIncomplete(true);
      died_(owners[i - 1], pid);
    }
    if (fds[0].revents != 0) {
      std::optional<std::vector<std::string>> held;
      if (!inbox_.Take(held)) return;
      if (held) apply(*held);
    }
  }
}

void DeathWatch::apply(const std::vector<std::string>& owners) {
  std::erase_if(watched_, [&](const auto& entry) {
    return std::find(owners.begin(), owners.end(), entry.first) == owners.end();
  });
  bool unwatched = false;
  for (const std::string& owner : owners) {
    if (watched_.contains(owner)) continue;
    Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot_, owner);
    if (!dir) continue;
    // QEMU listens on its QMP socket itself.
    Result<pid_t> pid = base::SocketOwner(dir->QMPSocket());
    base::UniqueFd fd;
    if (pid) fd = base::OpenPidFd(*pid);
    if (!fd) {
      unwatched = true;
      continue;
    }
    watched_[owner] = Watched{.pid = *pid, .fd = std::move(fd)};
  }
  inbox_.SetIncomplete(unwatched);
}

}  // namespace compute::agent
