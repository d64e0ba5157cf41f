#include "qemu/ports.h"

#include <mutex>
#include <random>
#include <set>

#include "base/bind.h"

namespace compute::qemu {
namespace {

// The ports claimed by starts in progress, for the whole process.
std::mutex claimsMu;
std::set<int>& claims() {
  static std::set<int> ports;
  return ports;
}

}  // namespace

ClaimedPort::~ClaimedPort() {
  if (port_ == 0) return;
  std::lock_guard lock(claimsMu);
  claims().erase(port_);
}

Result<ClaimedPort> ClaimAvailablePortWith(const DrawPort& draw, const ListenPort& listen) {
  // A claimed port fails the listen test as a bound one would.
  auto unclaimed = [&listen](int port) -> Result<int> {
    if (port != 0) {
      std::lock_guard lock(claimsMu);
      if (claims().contains(port)) return Fail("claimed by another start");
    }
    return listen(port);
  };
  // The kernel may hand out a claimed port where the draws found none free.
  for (;;) {
    Result<int> port = FindAvailablePortWith(draw, unclaimed);
    if (!port) return std::unexpected(port.error());
    std::lock_guard lock(claimsMu);
    if (claims().insert(*port).second) return ClaimedPort(*port);
  }
}

Result<ClaimedPort> ClaimAvailablePort() {
  return ClaimAvailablePortWith(DrawCandidatePort, ListenLoopback);
}

int DrawCandidatePort() {
  thread_local std::mt19937 source{std::random_device{}()};
  std::uniform_int_distribution<int> offset(0, kMaxPort - kMinPort);
  return kMinPort + offset(source);
}

Result<int> ListenLoopback(int port) {
  Result<int> bound = base::ProbeBind("127.0.0.1", port, base::BindProbe::kListen);
  if (!bound) return Wrap(bound.error(), "listen tcp 127.0.0.1:{}", port);
  return bound;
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
