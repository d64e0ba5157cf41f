// QMP client: one short conversation with one VM's machine-protocol socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "qmp/reply.h"
#include "qmp/socket.h"

namespace compute::qmp {

// Decides about the reply to step n (from 1) of a sequence: true when QEMU
// refused the step. An error fails the sequence at that step.
using RefusalJudge = std::function<Result<bool>(size_t step, std::string_view reply)>;

// One connection for one operation: NewClient, Connect once, commands, Close.
// The destructor closes what is still open. Not shared between threads.
class Client {
 public:
  // No I/O: the client starts not connected. timeout bounds the dial, the
  // greeting read and each whole command exchange; the pauses of a sequence
  // are clock's. A line longer than maxLine bytes fails the read.
  Client(std::string socketPath, std::chrono::milliseconds timeout,
         base::Clock& clock = base::RealClock(), size_t maxLine = kMaxLineBytes);
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() = default;

  // Dials, reads the greeting and negotiates capabilities. Fails with
  // "dial <path>: ...", "qmp greeting: ...", "qmp_capabilities: ..." or
  // "qmp_capabilities returned error: <reply>" (a reply that Refused()); on
  // failure nothing stays open.
  Result<> Connect();

  // Sends one command line and returns the first reply line (stripped),
  // skipping empty lines, lines that are not JSON and events. Fails with "qmp
  // not connected", "qmp write: ..." or "qmp read: ..." (also when only events
  // arrive until the deadline, and "qmp read: line longer than 64 MiB" for a
  // line over the limit); the connection then stays open but unusable.
  Result<std::string> ExecuteCommand(std::string_view command);

  // ExecuteCommand, with the descriptor passed along with the command (as
  // QEMU's add-fd and getfd take one); the caller keeps its own copy.
  Result<std::string> ExecuteCommandWithFd(std::string_view command, int passed);

  // The VM's run state ("running", possibly empty). Fails with the
  // ExecuteCommand error unchanged, "query-status parse: <cause> (<reply>)" or
  // "query-status error: <class>: <desc>".
  Result<std::string> QueryStatus();

  // What the human monitor prints for commandLine, through
  // human-monitor-command. Fails with the ExecuteCommand error, or when the
  // reply is not a text (an error reply included), quoting the reply.
  Result<std::string> HumanMonitor(std::string_view commandLine);

  // Sends the commands in order, 50 ms apart. True when isRefusal refuses no
  // reply; false, without an error, at the first refused reply, which is
  // logged (the rest are not sent); "qmp seq step <n>: ..." when an exchange
  // or the judge fails.
  Result<bool> ExecuteSequence(std::span<const std::string> commands,
                               const RefusalJudge& isRefusal);
  // The same with a reply that Refused() as the refusal (an error member, or
  // the error marker anywhere).
  Result<bool> ExecuteSequence(std::span<const std::string> commands);

  // Waits up to limit for QEMU to end the connection, as it does when it
  // exits, dropping what arrives meanwhile (events). True when it ended (the
  // client is then closed), false when the limit passed first. Fails with
  // "qmp not connected" or "qmp read: ..." for any other read failure.
  Result<bool> WaitHangUp(std::chrono::milliseconds limit);

  // Closes the connection if there is one.
  void Close();

  // "qmp connect" is logged at DEBUG from now on: for a caller that tries
  // again and again and says itself how the tries went.
  void QuietConnect() { quietConnect_ = true; }

  bool Connected() const { return static_cast<bool>(conn_); }

  // The process at the other end of the connection (QEMU), as the kernel
  // recorded it when the connection was made. Fails when not connected.
  Result<pid_t> PeerPid() const;

 private:
  // ExecuteCommand, passing the descriptor passed along unless it is negative.
  Result<std::string> exchange(std::string_view command, int passed);

  std::string socketPath_;
  std::chrono::milliseconds timeout_;
  base::Clock* clock_;
  size_t maxLine_;
  UniqueFd conn_;
  std::optional<LineReader> reader_;  // set exactly while conn_ is
  bool quietConnect_ = false;
};

// A client for socketPath with the given limit, not yet connected.
Client NewClient(std::string socketPath, std::chrono::milliseconds timeout,
                 base::Clock& clock = base::RealClock());

}  // namespace compute::qmp
