#include "qemu/ports.h"

#include <random>

#include "base/bind.h"

namespace compute::qemu {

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
