// Running host programs: an argument vector, no shell, combined output.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace compute::base {

struct RunResult {
  std::string output = {};          // stdout and stderr, interleaved as written
  std::optional<Error> error = {};  // could not start, or exited non-zero ("exit status 1")
};

// Runs argv (argv[0] looked up on PATH) with our environment and working
// directory, input on its standard input, and waits for it without a time limit.
RunResult RunProgram(std::span<const std::string> argv, std::string_view input = {});

// "<prefix>: <run error> (<trimmed output>)", the one shape of a child failure.
// run.error must be set.
std::unexpected<Error> ChildError(std::string_view prefix, const RunResult& run);

// text without white space at both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace compute::base
