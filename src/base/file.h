// Whole files and directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace compute::base {

// The file's whole content; errors read "open <path>: <cause>" or
// "read <path>: <cause>" with the errno kept as the code (ENOENT for a missing file).
Result<std::string> ReadFile(const std::string& path);

// Creates path and every missing parent with mode (less the umask); an
// existing directory is accepted. Fails with "mkdir <dir>: <system text>",
// naming the element that could not be made (a file in the way gives "Not a
// directory").
Result<> MkdirAll(const std::string& path, mode_t mode);

// Writes data to path, created with mode (less the umask) or truncated (it
// then keeps its mode). Fails with "open <path>: ..." or "write <path>: ...".
Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace compute::base
