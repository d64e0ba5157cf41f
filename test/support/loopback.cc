/*
 * Binds and listens on a loopback TCP port without ever accepting, so the port stays occupied
 * until Close or the destructor.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace compute::testsupport {

LoopbackListener::LoopbackListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
  }
  // getsockname has rewritten addr by now, so a requested port 0 reads as the port the kernel
  // picked.
  port_ = ntohs(addr.sin_port);
}

void LoopbackListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, as from the destructor, do nothing.
  fd_ = -1;
}

}  // namespace compute::testsupport
