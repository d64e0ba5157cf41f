// File-system steps of a VM start: directories and small files with their modes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace compute::qemu {

// Creates path and every missing parent with mode (less the umask); an
// existing directory is accepted. Fails with "mkdir <dir>: <system text>",
// naming the element that could not be made (a file in the way gives "Not a
// directory").
Result<> MkdirAll(const std::string& path, mode_t mode);

// Writes data to path, created with mode (less the umask) or truncated (it
// then keeps its mode). Fails with "open <path>: ..." or "write <path>: ...".
Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace compute::qemu
