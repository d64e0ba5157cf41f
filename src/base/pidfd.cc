#include "base/pidfd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace compute::base {

UniqueFd OpenPidFd(pid_t pid) {
  if (pid == ::getpid()) {
    errno = EINVAL;
    return UniqueFd();
  }
  // Through syscall(2): glibc 2.36 has a wrapper, but only behind its own header.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

Result<pid_t> PeerPid(int fd, std::string_view what) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return SysError(errno, "peer of {}", what);
  }
  if (cred.pid <= 0) return Fail("peer of {}: no process", what);
  return cred.pid;
}

Result<pid_t> SocketOwner(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail("socket path {} too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return SysError(errno, "socket");
  // A Unix socket connects at once or not at all; the listener's backlog
  // takes it even while the listener serves another client.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return SysError(errno, "connect {}", path);
  }
  return PeerPid(sock.get(), path);
}

ProcessWait WaitProcessEnd(int pidfd, TimePoint deadline, const Cancellation* cancel) {
  // Without a descriptor for the cancellation it is looked at between slices.
  constexpr auto kSlice = std::chrono::milliseconds(200);
  const int cancelFd = cancel != nullptr ? cancel->Fd() : -1;
  for (;;) {
    pollfd fds[2] = {{.fd = pidfd, .events = POLLIN, .revents = 0},
                     {.fd = cancelFd, .events = POLLIN, .revents = 0}};
    const auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, {}));
    if (cancel != nullptr && cancelFd < 0) left = std::min(left, kSlice);
    const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1,
                         static_cast<int>(std::min<int64_t>(left.count(), 24 * 3600 * 1000)));
    // A poll that cannot be made leaves plain pauses until the deadline.
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::min(left, kSlice));
    if (n > 0 && fds[0].revents != 0) return ProcessWait::kEnded;
    if (cancel != nullptr && cancel->Cancelled()) return ProcessWait::kCancelled;
    if (std::chrono::steady_clock::now() >= deadline) return ProcessWait::kTimedOut;
  }
}

}  // namespace compute::base
