// Inside the qemu module and its tests only: the steps that the public
// operations are made of.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "domain/records.h"
#include "domain/vm_dir.h"

namespace compute::qemu {

// Asks the VM's QMP socket for its state at once and then every 200 ms until
// it is "running"; while the socket is not there yet, a pause ends early when
// an entry appears in the VM directory (plain pauses when the directory cannot
// be watched), and a socket that refuses the try woken so is tried again after
// 10 ms. After a failed try past the deadline (now + timeout, both on clock), returns
// that try's error: no socket yet, no connection, a failed query, or a state other than running.
// Only the first try logs "qmp connect" at INFO. After a try that found no socket or one that
// refuses, ended (when given, at most once per 200 ms) says whether QEMU has ended already, and
// how: the wait then fails at once with "qemu ended: <how>".
using QemuEnded = std::function<std::optional<std::string>()>;
Result<> waitForVMRunning(const domain::VMDir& dir, std::chrono::milliseconds timeout,
                          base::Clock& clock, const QemuEnded& ended = {});

// The two seed documents, filled without any escaping (the values have been
// checked).
std::string renderUserData(const domain::ComputeVM& vm, std::string_view hashedPassword);
std::string renderMetaData(const domain::ComputeVM& vm);

}  // namespace compute::qemu
