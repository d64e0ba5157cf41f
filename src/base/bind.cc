#include "base/bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace compute::base {

Result<> TryBind(const std::string& host, int port) {
  const bool v6 = host.starts_with('[');
  const std::string bare = v6 ? host.substr(1, host.size() - 2) : host;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError(errno, "socket");
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int rc = -1;
  int err = EINVAL;  // a host that is no address of its family
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, bare.c_str(), &a.sin6_addr) == 1) {
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
      err = errno;
    }
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, bare.c_str(), &a.sin_addr) == 1) {
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
      err = errno;
    }
  }
  ::close(fd);
  if (rc != 0) return SysError(err, "bind");
  return {};
}

}  // namespace compute::base
