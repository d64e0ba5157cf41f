// Whole-file reading.
#pragma once

#include <string>

#include "base/error.h"

namespace compute::base {

// The file's whole content; errors read "open <path>: <cause>" or
// "read <path>: <cause>" with the errno kept as the code (ENOENT for a missing file).
Result<std::string> ReadFile(const std::string& path);

}  // namespace compute::base
