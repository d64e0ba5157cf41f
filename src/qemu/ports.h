// Choosing the host TCP port that is forwarded to a VM's SSH port.
#pragma once

#include <functional>
#include <utility>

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

// A port handed to one start until it ends: by then its QEMU listens on it, or
// the start failed. Starts that run at the same time never get the same
// port, which the listen test alone cannot promise, as nothing holds the port
// between the test and QEMU. Move-only; the claim ends with the object.
class ClaimedPort {
 public:
  ClaimedPort(ClaimedPort&& other) noexcept : port_(std::exchange(other.port_, 0)) {}
  ClaimedPort& operator=(ClaimedPort&&) = delete;
  ClaimedPort(const ClaimedPort&) = delete;
  ClaimedPort& operator=(const ClaimedPort&) = delete;
  ~ClaimedPort();
  int Port() const { return port_; }

 private:
  friend Result<ClaimedPort> ClaimAvailablePortWith(const std::function<int()>&,
                                                    const std::function<Result<int>(int)>&);
  explicit ClaimedPort(int port) : port_(port) {}
  int port_ = 0;
};

// FindAvailablePort, skipping the ports other starts hold claimed, and
// claiming the one it returns.
Result<ClaimedPort> ClaimAvailablePort();

// What FindAvailablePort is made of, for tests: draw gives a candidate,
// listen binds 127.0.0.1:port (0: any), closes and returns the bound port.
using DrawPort = std::function<int()>;
using ListenPort = std::function<Result<int>(int port)>;
Result<int> FindAvailablePortWith(const DrawPort& draw, const ListenPort& listen);
Result<ClaimedPort> ClaimAvailablePortWith(const DrawPort& draw, const ListenPort& listen);

// A candidate drawn uniformly from 10000..60000 inclusive (per-thread source,
// seeded once from the system's entropy).
int DrawCandidatePort();

// Listens on TCP 127.0.0.1:port (0: the system picks), closes the listener and
// returns the port it had. Fails with "listen tcp 127.0.0.1:<port>: <step>: <system text>".
Result<int> ListenLoopback(int port);

}  // namespace compute::qemu
