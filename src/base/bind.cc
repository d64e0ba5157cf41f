#include "base/bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace compute::base {

Result<int> ProbeBind(const std::string& host, int port, BindProbe probe) {
  const bool v6 = host.starts_with('[');
  const std::string bare = v6 ? host.substr(1, host.size() - 2) : host;
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return SysError(errno, "socket");
  // As a listener normally is: a port left in TIME_WAIT by an earlier
  // connection still counts as free.
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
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
  if (parsed != 1) return SysError(EINVAL, "bind");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return SysError(errno, "bind");
  }
  if (probe == BindProbe::kBind) return port;
  if (::listen(fd.get(), 1) != 0) return SysError(errno, "listen");
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return SysError(errno, "getsockname");
  }
  // The close that follows changes nothing: the port was ours.
  return static_cast<int>(ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                   : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port));
}

Result<> TryBind(const std::string& host, int port) {
  Result<int> bound = ProbeBind(host, port, BindProbe::kBind);
  if (!bound) return std::unexpected(bound.error());
  return {};
}

}  // namespace compute::base
