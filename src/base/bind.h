// Whether a listener could bind an address: a socket bound and dropped at
// once, for the system's own reason when it cannot (a port taken, an address
// not on this host).
#pragma once

#include <string>

#include "base/error.h"

namespace compute::base {

// Binds a TCP socket to host (an IPv4 address, or an IPv6 one in brackets)
// and port, then closes it. Fails as "socket: <cause>", "bind: <cause>", or
// "bind: Invalid argument" for a host that is no such address.
Result<> TryBind(const std::string& host, int port);

}  // namespace compute::base
