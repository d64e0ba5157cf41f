// Choosing the host TCP port that is forwarded to a VM's SSH port.
#pragma once

#include <functional>

#include "base/error.h"

namespace compute::qemu {

// Candidates are drawn from kMinPort..kMaxPort inclusive.
inline constexpr int kMinPort = 10000;
inline constexpr int kMaxPort = 60000;
inline constexpr int kPortTries = 1000;

// A port that could just be listened on at 127.0.0.1: the first of up to 1000
// uniform draws from 10000..60000 that can be bound, else the port the system
// assigns. The listener is closed again at once, so nothing holds the port.
// Fails only when not even the system can assign one:
// "cannot allocate any port: <listen error>".
Result<int> FindAvailablePort();

// What FindAvailablePort is made of, for tests: draw gives a candidate,
// listen binds 127.0.0.1:port (0: any), closes and returns the bound port.
using DrawPort = std::function<int()>;
using ListenPort = std::function<Result<int>(int port)>;
Result<int> FindAvailablePortWith(const DrawPort& draw, const ListenPort& listen);

// A candidate drawn uniformly from 10000..60000 inclusive (per-thread source,
// seeded once from the system's entropy).
int DrawCandidatePort();

// Listens on TCP 127.0.0.1:port (0: the system picks), closes the listener and
// returns the port it had. Fails with "listen tcp 127.0.0.1:<port>: <step>: <system text>".
Result<int> ListenLoopback(int port);

}  // namespace compute::qemu
