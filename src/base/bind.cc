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
  // One address of either family; a host that is no address of its family
  // fails as EINVAL.
  sockaddr_storage addr{};
  socklen_t len = 0;
  int parsed = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET6, bare.c_str(), &a->sin6_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET, bare.c_str(), &a->sin_addr);
    len = sizeof(*a);
  }
  const int rc = parsed == 1 ? ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) : -1;
  const int err = parsed == 1 ? errno : EINVAL;
  ::close(fd);
  if (rc != 0) return SysError(err, "bind");
  return {};
}

}  // namespace compute::base
