/*
 * Turns new directory entries into a pollable inotify descriptor; Drain discards the queued events
 * unparsed, since only their arrival matters.
 */
#include "base/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace compute::base {

Result<DirWatch> DirWatch::For(const std::string& dir) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return SysError(errno, "inotify");
  if (::inotify_add_watch(fd.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return SysError(errno, "watch {}", dir);
  }
  return DirWatch(std::move(fd));
}

Result<> DirWatch::Drain() {
  // Room for at least one event with the longest name.
  alignas(inotify_event) char buf[sizeof(inotify_event) + 256 + 1];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    // A read of 0 bytes sets no errno, so EIO stands in for it; reporting a stale errno would
    // mislead.
    return SysError(n < 0 ? errno : EIO, "read inotify events");
  }
}

}  // namespace compute::base
