// The identifier rule for IDs that become names on the host.
#pragma once

#include <string_view>

#include "base/error.h"

namespace compute::base {

// Success when id is non-empty and made only of ASCII letters, digits, '-' and
// '_'; otherwise an error naming the ID. Every operation that turns an ID from
// the control plane into a directory, unit or QEMU name checks it first.
Result<> CheckID(std::string_view id);

}  // namespace compute::base
