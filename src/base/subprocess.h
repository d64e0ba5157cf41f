// Running host programs: an argument vector, no shell, combined output, a time
// limit.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace compute::base {

struct RunResult {
  std::string output = {};          // stdout and stderr, interleaved as written
  std::optional<Error> error = {};  // could not start, exited non-zero ("exit status 1"), or
                                    // ran out of time ("timed out after 30s", code ETIMEDOUT)
};

// A host program the agent runs, each looked up on PATH as it is when run,
// and how long one run of it may take: far above a healthy run on a slow,
// loaded host.
struct HostProgram {
  std::string_view Name;
  std::chrono::milliseconds Limit;
};
inline constexpr HostProgram kHostPrograms[] = {
    // The service manager's own job time-out is 90 s: its verdict comes first.
    {"systemd-run", std::chrono::seconds(120)},
    {"systemctl", std::chrono::seconds(120)},
    {"qemu-img", std::chrono::seconds(60)},
    {"genisoimage", std::chrono::seconds(60)},
    {"openssl", std::chrono::seconds(30)},
    // One line to a monitor that answers in milliseconds.
    {"socat", std::chrono::seconds(30)},
};

// How long a host program may run, by the name it is run as (its last path
// element): each of kHostPrograms has its own limit, any other one
// kDefaultTimeLimit.
std::chrono::milliseconds TimeLimit(std::string_view program);
inline constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::minutes(5);

// How long a child and its group get to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kKillGrace = std::chrono::seconds(2);

// Runs argv (argv[0] looked up on PATH) with our environment (less the service
// manager's notification and watchdog variables, which are the agent's alone)
// and working directory, input on its standard input, in a process group of its own, and
// waits for it to exit and for its output to end, at most TimeLimit(argv[0]).
// When the limit passes first, the whole group gets SIGTERM, then SIGKILL
// after kKillGrace, and the run fails as timed out with what was captured.
RunResult RunProgram(std::span<const std::string> argv, std::string_view input = {});
// The same with an explicit limit.
RunResult RunProgram(std::span<const std::string> argv, std::string_view input,
                     std::chrono::milliseconds limit);

// One verb of this account's service manager on one unit, "systemctl --user
// VERB UNIT", as RunProgram runs it, with more added to systemctl's limit (a
// stop waits for the unit's own stop command).
RunResult RunUserUnit(std::string_view verb, const std::string& unit,
                      std::chrono::milliseconds more = {});

// The path that running name would start (looked up on PATH like execvp),
// or "" when there is none.
std::string FindOnPath(std::string_view name);

// Tests: while it lives, TimeLimit(program) is limit.
class ScopedTimeLimit {
 public:
  ScopedTimeLimit(std::string program, std::chrono::milliseconds limit);
  ~ScopedTimeLimit();
  ScopedTimeLimit(const ScopedTimeLimit&) = delete;
  ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;

 private:
  std::string program_;
  std::optional<std::chrono::milliseconds> previous_;
};

// "<prefix>: <run error> (<trimmed output>)", the one shape of a child failure.
// run.error must be set.
std::unexpected<Error> ChildError(std::string_view prefix, const RunResult& run);

// text without white space at both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace compute::base
