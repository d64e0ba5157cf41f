#include "qmp/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/quote.h"

namespace compute::qmp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGreeting =
    R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": ""}, "capabilities": ["oob"]}})"
    "\r\n";
constexpr std::string_view kCaps = R"({"execute": "qmp_capabilities"})";
constexpr std::string_view kOk = "{\"return\": {}}\r\n";
// Bound for the peer's own waits: far beyond any limit a test gives the client.
constexpr auto kPeerPatience = 30s;

// The peer's side of one accepted connection.
class PeerConn {
 public:
  PeerConn(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    sent.push_back(Clock::now());
    return true;
  }

  // The next line from the client (without its line feed); nullopt on end of
  // stream, on the test ending, or after kPeerPatience.
  std::optional<std::string> ReadLine() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        received.push_back(line);
        receivedAt.push_back(Clock::now());
        return line;
      }
      if (!waitReadable(kPeerPatience)) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) eof_ = true;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads (recording lines) until the client closes; false if it never does.
  bool WaitClosed() {
    while (ReadLine()) {
    }
    return eof_;
  }

  // Sleeps for d unless the test ends first; false when it ended.
  bool Pause(std::chrono::milliseconds d) {
    pollfd p{.fd = stopFd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }

  // Whether the client has closed its end (without consuming data).
  bool ClientClosed() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Greets and answers the capabilities command; false if that went wrong.
  bool Handshake() {
    if (!Send(kGreeting)) return false;
    std::optional<std::string> caps = ReadLine();
    return caps && *caps == kCaps && Send(kOk);
  }

  std::vector<std::string> received;
  std::vector<Clock::time_point> receivedAt;
  std::vector<Clock::time_point> sent;

 private:
  bool waitReadable(std::chrono::milliseconds limit) {
    pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                   {.fd = stopFd_, .events = POLLIN, .revents = 0}};
    int n;
    do {
      n = ::poll(p, 2, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    // Data or end of stream wins over the test ending.
    return n > 0 && p[0].revents != 0;
  }

  int fd_;
  int stopFd_;
  std::string buf_;
  bool eof_ = false;
};

// A scripted QMP peer: listens at path, accepts one connection and runs the
// script on it in its own thread; the connection is closed when the script
// returns. Stop() (also run by the destructor) ends every wait and joins.
class Peer {
 public:
  using Script = std::function<void(PeerConn&)>;

  Peer(const std::string& path, Script script) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "peer setup: " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this, s = std::move(script)] { run(s); });
  }
  ~Peer() {
    Stop();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (stop_[1] >= 0) ::close(stop_[1]);
  }

  void Stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
  }

  // What the script saw; read after Stop().
  std::vector<std::string> received;
  std::vector<Clock::time_point> receivedAt;
  std::vector<Clock::time_point> sent;

 private:
  void run(const Script& script) {
    pollfd p[2] = {{.fd = listenFd_, .events = POLLIN, .revents = 0},
                   {.fd = stop_[0], .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kPeerPatience).count())) <= 0 ||
        p[1].revents != 0) {
      return;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    PeerConn conn(fd, stop_[0]);
    script(conn);
    received = conn.received;
    receivedAt = conn.receivedAt;
    sent = conn.sent;
    ::close(fd);
  }

  int listenFd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmp-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/qmp.sock";
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    base::SetLogSink({});
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }

  // A client connected to a peer that runs handshake and then script.
  Client connected(Peer& peer, std::chrono::milliseconds timeout = 5s) {
    (void)peer;
    Client c = NewClient(socket_, timeout);
    Result<> r = c.Connect();
    EXPECT_TRUE(r) << r.error().message();
    return c;
  }

  std::string dir_;
  std::string socket_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

// The reply that ExecuteCommand returns when the peer sends `wire` after the
// handshake and the command.
Result<std::string> replyTo(const std::string& socket, std::string wire,
                            std::chrono::milliseconds timeout = 5s) {
  Peer peer(socket, [wire](PeerConn& c) {
    if (!c.Handshake() || !c.ReadLine()) return;
    c.Send(wire);
    c.WaitClosed();
  });
  Client client = NewClient(socket, timeout);
  if (Result<> r = client.Connect(); !r) return std::unexpected(r.error());
  return client.ExecuteCommand(R"({"execute": "x"})");
}

TEST_F(ClientTest, NewClientDoesNoIOAndIsNotConnected) {
  Client c = NewClient(dir_ + "/nothing-here.sock", 1s);
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(logs().empty());
}

TEST_F(ClientTest, ConnectToMissingSocketFailsWithDialError) {
  Client c = NewClient(socket_, 1s);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial " + socket_ + ": connect: No such file or directory");
  EXPECT_FALSE(c.Connected());
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_NE(logs()[0].find("level=INFO msg=\"qmp connect\" path=" + socket_ + "\n"),
            std::string::npos)
      << logs()[0];
}

TEST_F(ClientTest, SocketFileWithoutListenerFailsWithDialError) {
  // A stale socket, as QEMU leaves one after a failed start.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(socket_));

  Client c = NewClient(socket_, 1s);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial " + socket_ + ": connect: Connection refused");
  EXPECT_FALSE(c.Connected());
}

TEST_F(ClientTest, SocketPathTooLongFailsWithDialError) {
  std::string path = dir_ + "/" + std::string(120, 'a');
  Client c = NewClient(path, 1s);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial " + path + ": connect: socket path too long");
}

TEST_F(ClientTest, PeerThatNeverGreetsTimesOutAndIsClosed) {
  bool sawClose = false;
  Peer peer(socket_, [&](PeerConn& c) { sawClose = c.WaitClosed(); });
  Client c = NewClient(socket_, 200ms);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp greeting: i/o timeout");
  EXPECT_FALSE(c.Connected());
  peer.Stop();
  EXPECT_TRUE(sawClose) << "the client must close the connection after a failed greeting";
  EXPECT_TRUE(peer.received.empty());
}

TEST_F(ClientTest, PeerClosingBeforeGreetingFailsWithEndOfStream) {
  Peer peer(socket_, [](PeerConn& c) { c.Send("{\"QMP\": {}"); });  // partial, then close
  Client c = NewClient(socket_, 5s);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp greeting: end of stream");
  EXPECT_FALSE(c.Connected());
}

TEST_F(ClientTest, ConnectSendsExactlyTheCapabilitiesLineAndStaysOpen) {
  Peer peer(socket_, [](PeerConn& c) {
    if (c.Handshake()) c.WaitClosed();
  });
  Client c = NewClient(socket_, 5s);
  Result<> r = c.Connect();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(c.Connected());
  c.Close();
  EXPECT_FALSE(c.Connected());
  peer.Stop();
  ASSERT_EQ(peer.received, std::vector<std::string>{std::string(kCaps)});
  EXPECT_EQ(peer.received[0].size(), 31u);
}

TEST_F(ClientTest, GreetingContentIsNotTested) {
  Peer peer(socket_, [](PeerConn& c) {
    c.Send("not a greeting at all\n");
    if (c.ReadLine()) c.Send(kOk);
    c.WaitClosed();
  });
  Client c = NewClient(socket_, 5s);
  Result<> r = c.Connect();
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(ClientTest, CapabilitiesReplyWithErrorMarkerFailsAndCloses) {
  struct Case {
    std::string reply = {};
  };
  const Case cases[] = {
      {R"({"error": {"class": "GenericError", "desc": "Capabilities negotiation is already complete"}})"},
      {R"({"return": "error"})"},  // the marker inside a value counts too
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reply);
    std::filesystem::remove(socket_);
    bool sawClose = false;
    Peer peer(socket_, [&](PeerConn& c) {
      c.Send(kGreeting);
      if (c.ReadLine()) c.Send(tc.reply + "\r\n");
      sawClose = c.WaitClosed();
    });
    Client c = NewClient(socket_, 5s);
    Result<> r = c.Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "qmp_capabilities returned error: " + tc.reply);
    EXPECT_FALSE(c.Connected());
    peer.Stop();
    EXPECT_TRUE(sawClose);
  }
}

TEST_F(ClientTest, CapabilitiesExchangeFailureIsWrappedAndCloses) {
  Peer peer(socket_, [](PeerConn& c) {
    c.Send(kGreeting);
    c.ReadLine();  // then close without a reply
  });
  Client c = NewClient(socket_, 5s);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp_capabilities: qmp read: end of stream");
  EXPECT_FALSE(c.Connected());
}

TEST_F(ClientTest, ConnectBoundsEachStepByTheTimeout) {
  // Greets, then never answers the capabilities command.
  Peer peer(socket_, [](PeerConn& c) {
    c.Send(kGreeting);
    c.WaitClosed();
  });
  Client c = NewClient(socket_, 200ms);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp_capabilities: qmp read: i/o timeout");
}

TEST_F(ClientTest, SkipsBlankNonJsonAndEventLinesAndStripsTheReply) {
  Result<std::string> r = replyTo(socket_,
                                  "\r\n"
                                  "   \t \r\n"
                                  "\n"
                                  "not json at all\r\n"
                                  "{\"return\": \r\n"  // half an object
                                  "{\"timestamp\": {\"seconds\": 1, \"microseconds\": 2}, "
                                  "\"event\": \"RESUME\"}\r\n"
                                  "{\"event\": null}\n"
                                  "{\"event\": \"X\", \"return\": {}}\r\n"  // both: an event
                                  "  {\"return\": {\"a\": 1}}  \r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"return\": {\"a\": 1}}");
}

TEST_F(ClientTest, EventMemberNameIsCaseSensitive) {
  Result<std::string> r = replyTo(socket_, "{\"Event\": \"X\"}\r\n{\"return\": {}}\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"Event\": \"X\"}");
}

TEST_F(ClientTest, ReplyOfAnyJsonTypeIsReturned) {
  const std::string cases[] = {
      R"([1, {"event": "x"}])", R"("text")", "42", "-1.5e3", "true", "false", "null",
      R"({"error": {}})"};
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    std::filesystem::remove(socket_);
    Result<std::string> r = replyTo(socket_, reply + "\r\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, reply);
  }
}

TEST_F(ClientTest, RepliesAreTakenInOrderOnePerCommand) {
  Peer peer(socket_, [](PeerConn& c) {
    if (!c.Handshake() || !c.ReadLine()) return;
    // Both replies in one write: the second waits in the client's buffer.
    c.Send("{\"return\": 1}\r\n{\"return\": 2}\r\n");
    c.WaitClosed();
  });
  Client c = connected(peer);
  Result<std::string> first = c.ExecuteCommand("{\"execute\": \"a\"}");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "{\"return\": 1}");
  Result<std::string> second = c.ExecuteCommand("{\"execute\": \"b\"}");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "{\"return\": 2}");
  c.Close();
  peer.Stop();
  EXPECT_EQ(peer.received, (std::vector<std::string>{std::string(kCaps), "{\"execute\": \"a\"}",
                                                     "{\"execute\": \"b\"}"}));
}

TEST_F(ClientTest, CommandIsSentUnchangedWithOneLineFeed) {
  Peer peer(socket_, [](PeerConn& c) {
    if (!c.Handshake()) return;
    c.ReadLine();
    c.Send(kOk);
    c.WaitClosed();
  });
  Client c = connected(peer);
  const std::string command = " {\"execute\":\"human-monitor-command\", \"x\": \"a b\"} ";
  ASSERT_TRUE(c.ExecuteCommand(command));
  c.Close();
  peer.Stop();
  ASSERT_EQ(peer.received.size(), 2u);
  EXPECT_EQ(peer.received[1], command);
}

TEST_F(ClientTest, EventsDoNotExtendTheCommandDeadline) {
  // Events every 20 ms for far longer than the client's limit; if each line
  // renewed the deadline, the client would see the stream end instead.
  Peer peer(socket_, [](PeerConn& c) {
    if (!c.Handshake() || !c.ReadLine()) return;
    auto until = Clock::now() + 10s;
    while (Clock::now() < until && !c.ClientClosed()) {
      if (!c.Send("{\"event\": \"STOP\", \"data\": {}}\r\n") || !c.Pause(20ms)) return;
    }
  });
  Client c = connected(peer, 300ms);
  Result<std::string> r = c.ExecuteCommand("{\"execute\": \"x\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp read: i/o timeout");
}

TEST_F(ClientTest, SilentPeerTimesOutTheCommandAndLeavesTheConnectionOpen) {
  Peer peer(socket_, [](PeerConn& c) {
    if (c.Handshake()) c.WaitClosed();
  });
  Client c = connected(peer, 200ms);
  Result<std::string> r = c.ExecuteCommand("{\"execute\": \"x\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp read: i/o timeout");
  EXPECT_TRUE(c.Connected());
}

TEST_F(ClientTest, PartialLineThenEndOfStreamFailsWithoutTheText) {
  Peer peer(socket_, [](PeerConn& c) {
    if (c.Handshake() && c.ReadLine()) c.Send("{\"return\": {\"status\": \"runn");
  });
  Client c = connected(peer);
  Result<std::string> r = c.ExecuteCommand("{\"execute\": \"x\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp read: end of stream");
  EXPECT_TRUE(c.Connected());
}

TEST_F(ClientTest, WriteToClosedPeerFails) {
  Peer peer(socket_, [](PeerConn& c) { c.Handshake(); });
  Client c = connected(peer);
  peer.Stop();  // the peer's end is closed now
  Result<std::string> r = c.ExecuteCommand("{\"execute\": \"x\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp write: write: Broken pipe");
  EXPECT_TRUE(c.Connected());
}

TEST_F(ClientTest, WriteToPeerThatNeverReadsTimesOut) {
  Peer peer(socket_, [](PeerConn& c) {
    if (c.Handshake()) c.Pause(kPeerPatience);
  });
  Client c = connected(peer, 300ms);
  // Far more than the socket buffers hold.
  std::string huge = "{\"execute\": \"" + std::string(32 << 20, 'x') + "\"}";
  Result<std::string> r = c.ExecuteCommand(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp write: i/o timeout");
}

TEST_F(ClientTest, HugeLinesAreReadWhole) {
  const std::string big(8 << 20, 'z');
  std::string garbage(3 << 20, '\x01');
  garbage += "\xff\xfe not json";
  Result<std::string> r = replyTo(socket_, garbage + "\n" + "{\"event\": \"" + big + "\"}\r\n" +
                                               "{\"return\": \"" + big + "\"}\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"return\": \"" + big + "\"}");
}

TEST_F(ClientTest, GarbageBytesAreSkipped) {
  std::string garbage = "\0\0\x80\xc3\x28{[\"\\\n\x1b[K]]}}\r\n\xef\xbb\xbf{}x\n"s;
  garbage += std::string(1 << 20, '[') + "\n";  // deep but valid-looking nesting, unterminated
  garbage += std::string(100000, '[') + std::string(100000, ']') + "\n";  // deep and valid
  Result<std::string> r = replyTo(socket_, garbage + "{\"return\": {}}\n");
  ASSERT_TRUE(r) << r.error().message();
  // The deep array is valid JSON and not an event: it is the reply.
  EXPECT_EQ(*r, std::string(100000, '[') + std::string(100000, ']'));
}

TEST_F(ClientTest, NotConnectedOperationsFail) {
  Client c = NewClient(socket_, 1s);
  Result<std::string> cmd = c.ExecuteCommand("{}");
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().message(), "qmp not connected");
  Result<std::string> status = c.QueryStatus();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "qmp not connected");
  const std::vector<std::string> one = {"{}"};
  Result<bool> seq = c.ExecuteSequence(one);
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().message(), "qmp seq step 1: qmp not connected");
  Result<bool> empty = c.ExecuteSequence({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);
  c.Close();
  c.Close();
  EXPECT_TRUE(logs().empty());
}

TEST_F(ClientTest, CommandAfterCloseIsNotConnected) {
  Peer peer(socket_, [](PeerConn& c) {
    if (c.Handshake()) c.WaitClosed();
  });
  Client c = connected(peer);
  c.Close();
  c.Close();
  Result<std::string> r = c.ExecuteCommand("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp not connected");
}

TEST_F(ClientTest, DestructorClosesTheConnection) {
  bool sawClose = false;
  Peer peer(socket_, [&](PeerConn& c) {
    if (c.Handshake()) sawClose = c.WaitClosed();
  });
  {
    Client c = connected(peer);
    Client moved = std::move(c);
    EXPECT_TRUE(moved.Connected());
  }
  peer.Stop();
  EXPECT_TRUE(sawClose);
}

TEST_F(ClientTest, QueryStatusReadsTheReplyRecord) {
  struct Case {
    std::string reply = {};
    std::string status = {};
    std::string error = {};  // empty: success
  };
  const Case cases[] = {
      {R"({"return": {"status": "running", "singlestep": false, "running": true}})", "running"},
      {R"({"return": {}})", ""},
      {R"({"return": {"status": "paused"}, "error": null})", "paused"},
      {R"({"return": {"status": null, "running": null}})", ""},
      {"null", ""},
      {R"({"Return": {"status": "running"}, "other": [1]})", ""},
      {R"({"return": {"status": "running"}, "error": {"class": "GenericError", "desc": "boom"}})",
       "", "query-status error: GenericError: boom"},
      {R"({"error": {}})", "", "query-status error: : "},
      {R"({"return": {"running": "yes"}})", "",
       R"(query-status parse: return.running: expected a boolean, got string ({"return": {"running": "yes"}}))"},
      {R"([{"return": {}}])", "",
       R"(query-status parse: expected an object, got array ([{"return": {}}]))"},
      {R"("running")", "", R"(query-status parse: expected an object, got string ("running"))"},
      {R"({"return": {"status": 1}})", "",
       R"(query-status parse: return.status: expected a string, got number ({"return": {"status": 1}}))"},
      {R"({"return": []})", "",
       R"(query-status parse: return: expected an object, got array ({"return": []}))"},
      {R"({"error": "x"})", "",
       R"(query-status parse: error: expected an object, got string ({"error": "x"}))"},
      {R"({"error": {"class": 5}})", "",
       R"(query-status parse: error.class: expected a string, got number ({"error": {"class": 5}}))"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reply);
    std::filesystem::remove(socket_);
    Peer peer(socket_, [&](PeerConn& c) {
      if (!c.Handshake() || !c.ReadLine()) return;
      c.Send(tc.reply + "\r\n");
      c.WaitClosed();
    });
    Client c = connected(peer);
    Result<std::string> r = c.QueryStatus();
    c.Close();
    peer.Stop();
    ASSERT_EQ(peer.received.size(), 2u);
    EXPECT_EQ(peer.received[1], R"({"execute": "query-status"})");
    EXPECT_EQ(peer.received[1].size(), 27u);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, tc.status);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
}

TEST_F(ClientTest, QueryStatusPassesExchangeErrorsUnchanged) {
  Peer peer(socket_, [](PeerConn& c) {
    if (c.Handshake()) c.ReadLine();
  });
  Client c = connected(peer);
  Result<std::string> r = c.QueryStatus();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp read: end of stream");
}

TEST_F(ClientTest, SequenceStopsAtFirstErrorReplyAndLogsIt) {
  const std::string errorReply =
      R"({"error": {"class": "CommandNotFound", "desc": "The command x has not been found"}})";
  Peer peer(socket_, [&](PeerConn& c) {
    if (!c.Handshake() || !c.ReadLine()) return;
    c.Send(errorReply + "\r\n");
    c.WaitClosed();
  });
  Client c = connected(peer);
  const std::vector<std::string> commands = {R"({"execute": "x"})", R"({"execute": "y"})"};
  Result<bool> r = c.ExecuteSequence(commands);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  c.Close();
  peer.Stop();
  EXPECT_EQ(peer.received, (std::vector<std::string>{std::string(kCaps), commands[0]}));
  std::vector<std::string> lines = logs();
  ASSERT_EQ(lines.size(), 2u);  // connect, then the step error
  EXPECT_NE(lines[1].find("level=ERROR msg=\"qmp seq step returned error\" i=1 resp=" +
                          base::Quote(errorReply) + "\n"),
            std::string::npos)
      << lines[1];
}

TEST_F(ClientTest, SequenceErrorMarkerRulesApplyToValuesToo) {
  struct Case {
    std::string reply = {};
    bool ok = false;
  };
  const Case cases[] = {
      {R"({"return": "error"})", false},
      {R"({"return": "errors"})", true},
      {R"({"return": "Error: Duplicate device ID 'hot_d_1'\r\n"})", true},
      {R"({"return": {}})", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reply);
    std::filesystem::remove(socket_);
    Peer peer(socket_, [&](PeerConn& c) {
      if (!c.Handshake() || !c.ReadLine()) return;
      c.Send(tc.reply + "\r\n");
      c.WaitClosed();
    });
    Client c = connected(peer);
    const std::vector<std::string> one = {"{}"};
    Result<bool> r = c.ExecuteSequence(one);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tc.ok);
  }
}

TEST_F(ClientTest, SequencePausesBetweenStepsAndSucceeds) {
  Peer peer(socket_, [](PeerConn& c) {
    if (!c.Handshake()) return;
    for (int i = 0; i < 2; ++i) {
      if (!c.ReadLine() || !c.Send(kOk)) return;
    }
    c.WaitClosed();
  });
  Client c = connected(peer);
  const std::vector<std::string> commands = {"{\"execute\": \"a\"}", "{\"execute\": \"b\"}"};
  Result<bool> r = c.ExecuteSequence(commands);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  c.Close();
  peer.Stop();
  ASSERT_EQ(peer.received.size(), 3u);
  ASSERT_EQ(peer.sent.size(), 4u);  // greeting, caps reply, two replies
  // A lower bound only: the second command must not follow the first reply
  // before the pause has passed.
  EXPECT_GE(peer.receivedAt[2] - peer.sent[2], 50ms);
}

TEST_F(ClientTest, SequenceExchangeFailureNamesTheStep) {
  Peer peer(socket_, [](PeerConn& c) {
    if (c.Handshake() && c.ReadLine()) c.Send(kOk);
    c.ReadLine();  // then close without answering step 2
  });
  Client c = connected(peer);
  const std::vector<std::string> commands = {"{}", "{}", "{}"};
  Result<bool> r = c.ExecuteSequence(commands);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp seq step 2: qmp read: end of stream");
}

TEST(HasErrorMarker, IsTheQuotedWordAnywhere) {
  struct Case {
    std::string_view reply = {};
    bool marked = false;
  };
  const Case cases[] = {{R"({"error": {}})", true},          {R"(["error"])", true},
                        {R"({"return": "error"})", true},    {R"("errors")", false},
                        {R"({"return": "Error"})", false},   {"error", false},
                        {R"({"return": "an error"})", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(HasErrorMarker(c.reply), c.marked);
  }
}

}  // namespace
}  // namespace compute::qmp
