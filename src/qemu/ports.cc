#include "qemu/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace compute::qemu {

int DrawCandidatePort() {
  thread_local std::mt19937 source{std::random_device{}()};
  std::uniform_int_distribution<int> offset(0, kMaxPort - kMinPort);
  return kMinPort + offset(source);
}

Result<int> ListenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError(errno, "listen tcp 127.0.0.1:{}: socket", port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // As a listener normally is: a port left in TIME_WAIT by an earlier
  // connection still counts as free.
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const char* step = nullptr;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    step = "bind";
  } else if (::listen(fd, 1) != 0) {
    step = "listen";
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    step = "getsockname";
  }
  if (step != nullptr) {
    int err = errno;
    ::close(fd);
    return SysError(err, "listen tcp 127.0.0.1:{}: {}", port, step);
  }
  ::close(fd);  // its error changes nothing: the port was ours
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<int> FindAvailablePortWith(const DrawPort& draw, const ListenPort& listen) {
  for (int i = 0; i < kPortTries; ++i) {
    int candidate = draw();
    if (listen(candidate)) return candidate;
  }
  Result<int> assigned = listen(0);
  if (!assigned) return Wrap(assigned.error(), "cannot allocate any port");
  return *assigned;
}

Result<int> FindAvailablePort() { return FindAvailablePortWith(DrawCandidatePort, ListenLoopback); }

}  // namespace compute::qemu
