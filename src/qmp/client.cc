/*
 * Holds a conversation of JSON lines with QEMU over a Unix socket. Connect dials, reads the
 * greeting and negotiates capabilities, and has to succeed before other commands are sent. Every
 * command passes through exchange, which writes one line and reads until a line sorts as a reply;
 * QueryStatus, HumanMonitor and ExecuteSequence build on it and interpret that reply. Replies are
 * paired with commands by order alone, so a connection whose exchange failed must not be used for
 * another command.
 */
#include "qmp/client.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.h"
#include "base/pidfd.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "qmp/reply.h"

namespace compute::qmp {
namespace {

using nlohmann::json;

constexpr std::string_view kCapabilitiesCommand = R"({"execute": "qmp_capabilities"})";
constexpr std::string_view kQueryStatusCommand = R"({"execute": "query-status"})";
constexpr auto kSequencePause = std::chrono::milliseconds(50);

// The members of a query-status reply that the client looks at.
struct StatusReply {
  std::string status = {};
  bool hasError = false;
  std::string errorClass = {};
  std::string errorDesc = {};
};

// An optional text member: absent and null leave out empty.
Result<> readText(const json& parent, const char* name, std::string_view where, std::string& out) {
  auto it = parent.find(name);
  if (it == parent.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail("{}{}: expected a string, got {}", where, name, it->type_name());
  }
  out = it->get<std::string>();
  return {};
}

// Reads reply into a StatusReply. Listed members of another type fail the
// whole parse, the return member's before the error member's; unlisted ones
// are ignored; a null reply is an empty record.
Result<StatusReply> parseStatusReply(const Reply& reply) {
  if (reply.Text.size() > kMaxDocumentBytes) {
    return Fail("reply of {} bytes is longer than the {} a reply is read up to", reply.Text.size(),
                kMaxDocumentBytes);
  }
  try {
    const json& doc = reply.Doc;
    // A discarded value is how the JSON library marks text that did not parse when exceptions are
    // off; it has to be tested before the type checks.
    if (doc.is_discarded()) return Fail("reply is not valid JSON");
    StatusReply out;
    if (doc.is_null()) return out;
    if (!doc.is_object()) return Fail("expected an object, got {}", doc.type_name());

    auto ret = doc.find("return");
    if (ret != doc.end() && !ret->is_null()) {
      if (!ret->is_object()) return Fail("return: expected an object, got {}", ret->type_name());
      if (Result<> r = readText(*ret, "status", "return.", out.status); !r) {
        return std::unexpected(r.error());
      }
      auto running = ret->find("running");
      // Only the type of running is checked; its value is not kept.
      if (running != ret->end() && !running->is_null() && !running->is_boolean()) {
        return Fail("return.running: expected a boolean, got {}", running->type_name());
      }
    }
    if (!reply.ErrorProblem.empty()) return Fail("{}", reply.ErrorProblem);
    out.hasError = reply.HasError;
    out.errorClass = reply.Class;
    out.errorDesc = reply.Desc;
    return out;
  } catch (const json::exception& e) {
    return Fail("{}", e.what());
  }
}

// The result is a fixed point on the steady clock, so several reads can share one limit and a
// change of the wall clock does not move it.
Deadline deadlineAfter(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

}  // namespace

Client::Client(std::string socketPath, std::chrono::milliseconds timeout, base::Clock& clock,
               size_t maxLine)
    : socketPath_(std::move(socketPath)), timeout_(timeout), clock_(&clock), maxLine_(maxLine) {}

Client::Client(Client&& other) noexcept
    : socketPath_(std::move(other.socketPath_)),
      timeout_(other.timeout_),
      clock_(other.clock_),
      maxLine_(other.maxLine_),
      conn_(std::move(other.conn_)),
      reader_(std::move(other.reader_)),
      quietConnect_(other.quietConnect_) {
  // A moved-from optional still counts as set, so the reset is needed to keep the rule that a
  // reader exists exactly while a connection does.
  other.reader_.reset();
}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    // Ends this client's own connection before taking over the other's. Without the
    // self-assignment test above, assigning a client to itself would close its connection here.
    Close();
    socketPath_ = std::move(other.socketPath_);
    timeout_ = other.timeout_;
    clock_ = other.clock_;
    maxLine_ = other.maxLine_;
    conn_ = std::move(other.conn_);
    reader_ = std::move(other.reader_);
    quietConnect_ = other.quietConnect_;
    other.reader_.reset();
  }
  return *this;
}

Result<pid_t> Client::PeerPid() const {
  if (!conn_) return Fail("qmp not connected");
  return base::PeerPid(conn_.get(), socketPath_);
}

Client NewClient(std::string socketPath, std::chrono::milliseconds timeout, base::Clock& clock) {
  return Client(std::move(socketPath), timeout, clock);
}

Result<> Client::Connect() {
  Close();  // a second Connect must not leak the first connection
  if (quietConnect_) {
    base::LogDebug("qmp connect", {{"path", socketPath_}});
  } else {
    base::LogInfo("qmp connect", {{"path", socketPath_}});
  }
  // The dial, the greeting and the capabilities exchange each get a fresh deadline, so with a
  // timeout of 2 s Connect can take about 6 s in all.
  Result<UniqueFd> conn = DialUnix(socketPath_, deadlineAfter(timeout_));
  if (!conn) return Wrap(conn.error(), "dial {}", socketPath_);
  conn_ = std::move(*conn);
  reader_.emplace(conn_.get(), maxLine_);

  Result<std::string> greeting = reader_->ReadLine(deadlineAfter(timeout_));
  if (!greeting) {
    Close();
    return Wrap(greeting.error(), "qmp greeting");
  }
  base::LogDebug("qmp greeting", {{"msg", base::TrimSpace(*greeting)}});

  // Connected() is already true here, which exchange requires, although the negotiation is still
  // to come. The failure paths below therefore close, so that later commands fail as not
  // connected.
  Result<std::string> caps = ExecuteCommand(kCapabilitiesCommand);
  if (!caps) {
    Close();
    return Wrap(caps.error(), "qmp_capabilities");
  }
  if (ReadReply(*caps).Refused()) {
    Close();
    return Fail("qmp_capabilities returned error: {}", base::Excerpt(*caps));
  }
  return {};
}

Result<std::string> Client::ExecuteCommand(std::string_view command) {
  return exchange(command, -1);
}

Result<std::string> Client::ExecuteCommandWithFd(std::string_view command, int passed) {
  return exchange(command, passed);
}

Result<std::string> Client::exchange(std::string_view command, int passed) {
  if (!Connected()) return Fail("qmp not connected");
  base::LogDebug("qmp send", {{"cmd", command}});
  // One deadline for the write and every read up to the reply: events do not extend it.
  Deadline deadline = deadlineAfter(timeout_);
  std::string out;
  out.reserve(command.size() + 1);
  out.append(command);
  out += '\n';
  // ExecuteCommand hands in -1, which selects the plain send; 0 is a valid descriptor and is
  // passed along.
  Result<> w = passed < 0 ? SendAll(conn_.get(), out, deadline)
                          : SendAllWithFd(conn_.get(), out, passed, deadline);
  if (!w) return Wrap(w.error(), "qmp write");

  for (;;) {
    Result<std::string> line = reader_->ReadLine(deadline);
    if (!line) return Wrap(line.error(), "qmp read");
    std::string_view text = base::TrimSpace(*line);
    // Each continue resumes the for loop, so only a reply or a failed read ends the exchange.
    switch (SortLine(text)) {
      case LineKind::kSkip:
        continue;
      case LineKind::kEvent:
        base::LogDebug("qmp event ignored", {{"msg", text}});
        continue;
      case LineKind::kReply:
        base::LogDebug("qmp recv", {{"msg", text}});
        // text is a view into line, which is gone after this iteration, so the reply is returned
        // as a copy.
        return std::string(text);
    }
  }
}

Result<bool> Client::WaitHangUp(std::chrono::milliseconds limit) {
  if (!Connected()) return Fail("qmp not connected");
  const Deadline deadline = deadlineAfter(limit);
  for (;;) {
    Result<std::string> line = reader_->ReadLine(deadline);
    // Lines that arrive are dropped and the deadline stays the same, so a steady stream of events
    // cannot prolong the wait.
    if (line) continue;
    const Error& err = line.error();
    // Timeout and end of stream are told apart by the exact message text, so these strings must
    // stay equal to the ones the reader reports. A timeout leaves the connection open.
    if (err.message() == "i/o timeout") return false;
    // A peer that exits with replies unread resets instead of closing.
    if (err.message() == "end of stream" || err.code() == ECONNRESET) {
      Close();
      return true;
    }
    return Wrap(err, "qmp read");
  }
}

Result<std::string> Client::HumanMonitor(std::string_view commandLine) {
  // Building the command as JSON lets dump escape quotes and backslashes in commandLine.
  const json command = {{"execute", "human-monitor-command"},
                        {"arguments", {{"command-line", std::string(commandLine)}}}};
  Result<std::string> reply = ExecuteCommand(command.dump());
  if (!reply) return reply;
  // The test is whether Printed is set, not whether it holds text, so an empty output counts as
  // success.
  if (std::optional<std::string> printed = ReadReply(*reply).Printed) return *printed;
  return Fail("{}: unexpected reply {}", commandLine, base::Excerpt(*reply));
}

Result<std::string> Client::QueryStatus() {
  Result<std::string> reply = ExecuteCommand(kQueryStatusCommand);
  if (!reply) return reply;
  Result<StatusReply> parsed = parseStatusReply(ReadReply(*reply));
  if (!parsed) {
    return std::unexpected(Error(fmt::format("query-status parse: {} ({})",
                                             parsed.error().message(), base::Excerpt(*reply))));
  }
  // Checked after the parse, so a malformed reply is reported as a parse failure even if it also
  // carries an error.
  if (parsed->hasError) {
    return Fail("query-status error: {}: {}", base::Excerpt(parsed->errorClass),
                base::Excerpt(parsed->errorDesc));
  }
  return parsed->status;
}

// An empty list returns true without sending anything, even when the client is not connected.
Result<bool> Client::ExecuteSequence(std::span<const std::string> commands,
                                     const RefusalJudge& isRefusal) {
  for (size_t i = 0; i < commands.size(); ++i) {
    size_t step = i + 1;
    Result<std::string> reply = ExecuteCommand(commands[i]);
    if (!reply) return Wrap(reply.error(), "qmp seq step {}", step);
    Result<bool> refused = isRefusal(step, *reply);
    // A judge that fails ends the sequence with an error, while a judge that answers true ends it
    // with a plain false.
    if (!refused) return Wrap(refused.error(), "qmp seq step {}", step);
    if (*refused) {
      base::LogError("qmp seq step returned error", {{"i", step}, {"resp", base::Excerpt(*reply)}});
      return false;
    }
    // There is no pause after the last step: three commands make two pauses, 100 ms in all.
    if (step < commands.size()) clock_->Sleep(kSequencePause);
  }
  return true;
}

Result<bool> Client::ExecuteSequence(std::span<const std::string> commands) {
  return ExecuteSequence(commands, [](size_t, std::string_view reply) -> Result<bool> {
    return ReadReply(reply).Refused();
  });
}

// The reader goes first because it was built on conn_'s descriptor. Calling this again, or before
// Connect, changes nothing.
void Client::Close() {
  reader_.reset();
  conn_.reset();
}

}  // namespace compute::qmp
