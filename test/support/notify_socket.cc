/*
 * Binds a Unix datagram socket and gathers what arrives there. Nothing reads in the background:
 * Messages drains the socket into got_, and WaitMessage calls it from its condition to see new
 * arrivals.
 */
#include "support/notify_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/child.h"

namespace compute::testsupport {

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path also has to hold the closing NUL, so a path of exactly its size is refused.
  if (fd_ < 0 || path_.size() >= sizeof(addr.sun_path)) {
    ADD_FAILURE() << "notify socket " << path_ << ": " << std::strerror(errno);
    return;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> NotifySocket::Messages() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) break;
    // One datagram is one message; an empty one has n == 0 and is kept as "".
    got_.emplace_back(buf, static_cast<size_t>(n));
  }
  return got_;
}

bool NotifySocket::WaitMessage(std::string_view message, int count,
                               std::chrono::milliseconds bound) {
  return WaitFor(
      [&] {
        const std::vector<std::string> got = Messages();
        return std::count(got.begin(), got.end(), message) >= count;
      },
      bound);
}

}  // namespace compute::testsupport
