// Reading a running QEMU's user-mode network: the host port forwarded to the
// guest's SSH port, as the human monitor's "info usernet" shows it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace compute::qemu {

// The host port of the TCP forward to guest port 22 in the text of
// "info usernet". Fails when there is no such forward, or more than one.
Result<int64_t> HostPortForSSH(std::string_view usernet);

}  // namespace compute::qemu
