// Waiting for a process that is not our child to end: QEMU runs under the
// service manager, and its end is what a stop and a death watch wait for.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"

namespace compute::base {

// A descriptor that polls readable once pid has ended; empty when the
// process is gone already, the kernel gives none (errno tells), or pid is
// this very process (a peer served by a thread of ours, as in tests), which
// could never be seen to end.
UniqueFd OpenPidFd(pid_t pid);

// The process at the other end of the Unix socket connection fd, as the
// kernel recorded it when the connection was made; what names the socket in
// the errors.
Result<pid_t> PeerPid(int fd, std::string_view what);

// The process that listens on the Unix socket at path, as the kernel
// recorded it (SO_PEERCRED of a connection to it). The connection is made without
// waiting and closed at once; nothing is said on it, and it succeeds while
// another client holds the socket's one conversation. Fails when the socket
// refuses or is not there.
Result<pid_t> SocketOwner(const std::string& path);

enum class ProcessWait { kEnded, kTimedOut, kCancelled };

// Waits until the process of pidfd ends, deadline passes, or cancel (may be
// null) is cancelled, whichever comes first; an ended process wins a tie.
ProcessWait WaitProcessEnd(int pidfd, TimePoint deadline, const Cancellation* cancel);

}  // namespace compute::base
