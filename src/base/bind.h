// Whether a listener could bind an address: a socket bound and dropped at
// once, for the system's own reason when it cannot (a port taken, an address
// not on this host).
#pragma once

#include <string>

#include "base/error.h"

namespace compute::base {

// How far a probe goes before it closes its socket.
enum class BindProbe {
  kBind,    // bind only
  kListen,  // bind and listen, as a server would, and read back the bound port
};

// Binds a TCP socket to host (an IPv4 address, or an IPv6 one in brackets)
// and port, goes as far as probe says, then closes it. Returns the port: the
// one bound for kListen (the system's pick for 0), port as given for kBind.
// Fails as "socket: <cause>", "bind: <cause>" ("bind: Invalid argument" for a
// host that is no such address), "listen: <cause>" or "getsockname: <cause>".
Result<int> ProbeBind(const std::string& host, int port, BindProbe probe);

// ProbeBind with kBind, for whoever needs no port back.
Result<> TryBind(const std::string& host, int port);

}  // namespace compute::base
