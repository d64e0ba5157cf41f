/*
 * Runs the QMP client against scripted peers on Unix sockets and pins down what it sends, what it
 * accepts as a reply and how its errors read. A typical test starts a QmpPeer on the fixture's
 * socket path with a script, connects a client, runs commands, then closes the client, stops the
 * peer and inspects the lines the peer received. The peer has to exist before the client connects,
 * and the client is declared after it, so that it is destroyed first and a script blocked in
 * WaitClosed can end. Error texts are mostly compared whole, so their wording and the order of
 * their prefixes are part of what is tested. The descriptor-passing send is tested apart from all
 * this, on a bare socket pair.
 */
#include "qmp/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/quote.h"
#include "support/fake_clock.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/qmp_peer.h"

namespace compute::qmp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::QmpPeer;
using PeerConn = testsupport::QmpPeerConn;

// Has no line end, because the peer's Received() gives lines without their terminator and this
// constant is compared with them.
constexpr std::string_view kCaps = R"({"execute": "qmp_capabilities"})";
constexpr std::string_view kOk = "{\"return\": {}}\r\n";

// GoogleTest builds a new fixture for every test, so the directory, the captured logs and the fake
// clock start fresh each time. Within one test that loops over cases they are shared, which is why
// such loops remove the socket file themselves.
class ClientTest : public ::testing::Test {
 protected:
  std::vector<std::string> logs() const { return logs_.Records(); }

  // A client connected to a peer that runs handshake and then script; its
  // pauses are clock_'s.
  Client connected(QmpPeer& peer, std::chrono::milliseconds timeout = 5s) {
    (void)peer;
    // The peer argument is not used to reach the peer: the client finds it by socket_ alone, so
    // the caller's peer must already have been made on that path.
    Client c = NewClient(socket_, timeout, clock_);
    Result<> r = c.Connect();
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void. After a failure the unconnected client is still returned and the test goes on.
    EXPECT_TRUE(r) << r.error().message();
    return c;
  }

  // The order of these members matters: dir_ is initialized from tmp_ and socket_ from dir_, and
  // C++ initializes members in the order of declaration.
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  const std::string socket_ = dir_ + "/qmp.sock";
  testsupport::LogCapture logs_;
  testsupport::FakeClock clock_;
};

// The descriptor travels with the first byte of the command, and the whole
// command follows as it would without one.
TEST(SendAllWithFd, PassesTheDescriptorWithTheCommand) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd peer(pair[1]);
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "disk.raw", "x");
  UniqueFd disk(::open((tmp / "disk.raw").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(disk);
  const std::string command = R"({"execute": "add-fd"})"
                              "\n";
  Result<> sent =
      SendAllWithFd(ours.get(), command, disk.get(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(sent) << sent.error().message();

  std::string got(command.size(), '\0');
  // CMSG_SPACE covers the control header, one int and the padding, so there is room for exactly
  // one descriptor. With a smaller buffer the kernel would cut the control data short.
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{.iov_base = got.data(), .iov_len = got.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Asks for the whole command with MSG_WAITALL and still gets 1 byte: on a stream socket a read
  // stops after the data that carried a descriptor. The remaining bytes are fetched by the plain
  // recv below, which writes from got.data() + 1.
  ssize_t n = ::recvmsg(peer.get(), &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  ASSERT_EQ(n, 1) << "the descriptor's message ends at its byte";
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(cmsg, nullptr);
  ASSERT_EQ(cmsg->cmsg_type, SCM_RIGHTS);
  int passed = -1;
  std::memcpy(&passed, CMSG_DATA(cmsg), sizeof passed);
  // Receiving the message created a new descriptor in this process, which the test now owns and
  // must close.
  UniqueFd received(passed);
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(::fstat(disk.get(), &a), 0);
  ASSERT_EQ(::fstat(received.get(), &b), 0);
  // The received descriptor has a number of its own, so the numbers can't be compared. The same
  // inode shows that both refer to disk.raw.
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(::recv(peer.get(), got.data() + 1, got.size() - 1, MSG_WAITALL),
            static_cast<ssize_t>(got.size() - 1));
  EXPECT_EQ(got, command);

  // A peer that is gone fails the send, and no signal comes.
  peer.reset();
  // The message names sendmsg, so the failure comes from the call that carries the descriptor. If
  // SIGPIPE were raised here, its default action would end the whole test program.
  Result<> gone =
      SendAllWithFd(ours.get(), command, disk.get(), std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "sendmsg: Broken pipe");
}

// The reply that ExecuteCommand returns when the peer sends `wire` after the
// handshake and the command.
Result<std::string> replyTo(const std::string& socket, std::string wire,
                            std::chrono::milliseconds timeout = 5s,
                            size_t maxLine = kMaxLineBytes) {
  // The script keeps its own copy of wire. WaitClosed at its end holds the connection open, so a
  // client that finds no reply in wire runs into its timeout or line limit and not into the end of
  // the stream.
  QmpPeer peer(socket, [wire](PeerConn& c) {
    if (!c.Handshake() || !c.ReadLine()) return;
    c.Send(wire);
    c.WaitClosed();
  });
  // Built with the constructor and not NewClient, as this is where a test can set the line limit.
  // Being declared after peer, the client is destroyed first on both return paths, and that ends
  // the script's WaitClosed.
  Client client(socket, timeout, base::RealClock(), maxLine);
  // A failed handshake comes back the same way as a failed command; callers tell them apart by the
  // message.
  if (Result<> r = client.Connect(); !r) return std::unexpected(r.error());
  return client.ExecuteCommand(R"({"execute": "x"})");
}

// The path names a socket that doesn't exist, yet making the client succeeds and logs nothing: the
// path is first used by Connect.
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
  // The connect record is written although the dial fails, so it marks an attempt and not a
  // success. The line feed in the searched text requires path to be the last field of the record.
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_NE(logs()[0].find("level=INFO msg=\"qmp connect\" path=" + socket_ + "\n"),
            std::string::npos)
      << logs()[0];
}

TEST_F(ClientTest, SocketFileWithoutListenerFailsWithDialError) {
  // A stale socket, as QEMU leaves one after a failed start.
  ASSERT_TRUE(testsupport::StaleSocket(socket_));
  // Makes sure the file is there; otherwise the dial would fail with "No such file or directory"
  // and the test would not reach the refused case.
  ASSERT_TRUE(std::filesystem::exists(socket_));

  Client c = NewClient(socket_, 1s);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial " + socket_ + ": connect: Connection refused");
  EXPECT_FALSE(c.Connected());
}

TEST_F(ClientTest, SocketPathTooLongFailsWithDialError) {
  // With 120 characters after the directory the path can't fit in sockaddr_un, whose sun_path
  // holds 108 bytes on Linux. The expected text is the client's own and not the system's "File
  // name too long".
  std::string path = dir_ + "/" + std::string(120, 'a');
  Client c = NewClient(path, 1s);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial " + path + ": connect: socket path too long");
}

// A peer that accepts but stays silent must not hold Connect longer than the timeout. That nothing
// was received shows that the client waits for the greeting before it sends the capabilities
// command.
TEST_F(ClientTest, PeerThatNeverGreetsTimesOutAndIsClosed) {
  bool sawClose = false;
  QmpPeer peer(socket_, [&](PeerConn& c) { sawClose = c.WaitClosed(); });
  Client c = NewClient(socket_, 200ms);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp greeting: i/o timeout");
  EXPECT_FALSE(c.Connected());
  // Stop comes before the read of sawClose, because the script sets that variable when its
  // WaitClosed returns.
  peer.Stop();
  EXPECT_TRUE(sawClose) << "the client must close the connection after a failed greeting";
  EXPECT_TRUE(peer.Received().empty());
}

TEST_F(ClientTest, PeerClosingBeforeGreetingFailsWithEndOfStream) {
  // The text lacks its closing brace and a line feed, so the client has an unfinished line when
  // the stream ends. The error reports the end of the stream and doesn't quote the partial text.
  QmpPeer peer(socket_, [](PeerConn& c) { c.Send("{\"QMP\": {}"); });  // partial, then close
  Client c = NewClient(socket_, 5s);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp greeting: end of stream");
  EXPECT_FALSE(c.Connected());
}

TEST_F(ClientTest, ConnectSendsExactlyTheCapabilitiesLineAndStaysOpen) {
  QmpPeer peer(socket_, [](PeerConn& c) {
    if (c.Handshake()) c.WaitClosed();
  });
  Client c = NewClient(socket_, 5s);
  Result<> r = c.Connect();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(c.Connected());
  c.Close();
  EXPECT_FALSE(c.Connected());
  peer.Stop();
  // Exactly one line is expected. The size check that follows guards the constant itself: 12
  // characters up to the value, 18 for the quoted name and 1 for the closing brace make 31.
  ASSERT_EQ(peer.Received(), std::vector<std::string>{std::string(kCaps)});
  EXPECT_EQ(peer.Received()[0].size(), 31u);
}

// Connect only needs a line to arrive as the greeting and doesn't check what it says. The second
// line, the answer to the capabilities command, is the one that decides.
TEST_F(ClientTest, GreetingContentIsNotTested) {
  QmpPeer peer(socket_, [](PeerConn& c) {
    c.Send("not a greeting at all\n");
    if (c.ReadLine()) c.Send(kOk);
    c.WaitClosed();
  });
  Client c = NewClient(socket_, 5s);
  Result<> r = c.Connect();
  EXPECT_TRUE(r) << r.error().message();
}

// The client looks for the quoted text "error" in the raw reply and not for a member of that name,
// so {"return": "error"} fails the handshake as well. The message quotes the reply without the CR
// LF that the peer added.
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
    // Binding a Unix socket fails if the path exists, so a file left by the previous case has to
    // go before the next peer starts. On the first pass there is nothing to remove, which is no
    // error for this call.
    std::filesystem::remove(socket_);
    bool sawClose = false;
    QmpPeer peer(socket_, [&](PeerConn& c) {
      c.Greet();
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

// The message has two prefixes: the read failure is already "qmp read: end of stream" when Connect
// puts the name of its step before it.
TEST_F(ClientTest, CapabilitiesExchangeFailureIsWrappedAndCloses) {
  QmpPeer peer(socket_, [](PeerConn& c) {
    c.Greet();
    c.ReadLine();  // then close without a reply
  });
  Client c = NewClient(socket_, 5s);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp_capabilities: qmp read: end of stream");
  EXPECT_FALSE(c.Connected());
}

// The greeting arrives, so the timeout has to strike in the second step. The prefix
// "qmp_capabilities: qmp read" tells it from a greeting that timed out.
TEST_F(ClientTest, ConnectBoundsEachStepByTheTimeout) {
  // Greets, then never answers the capabilities command.
  QmpPeer peer(socket_, [](PeerConn& c) {
    c.Greet();
    c.WaitClosed();
  });
  Client c = NewClient(socket_, 200ms);
  Result<> r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp_capabilities: qmp read: i/o timeout");
}

// The lines before the last one are passed over for different reasons: blank, not JSON, incomplete
// JSON, or an object with an event member. The value of event doesn't matter, as null shows, and a
// return member beside it doesn't make the line a reply. The last line is the reply, without the
// spaces around it.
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
  // The first line has Event with a capital letter, so it is no event and is returned at once. The
  // second line is there to be returned wrongly if the name were matched without regard to case.
  Result<std::string> r = replyTo(socket_, "{\"Event\": \"X\"}\r\n{\"return\": {}}\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"Event\": \"X\"}");
}

// Any complete JSON value that isn't an event is a reply, scalars included. The event object
// inside the array doesn't count, since only a member of the outermost object makes an event. An
// error reply is a success too at this level: judging it is left to callers such as QueryStatus
// and ExecuteSequence.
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

// Replies carry no ids here, so they are matched to commands by order alone. Bytes read past the
// first line must survive until the next command, or the second call would wait for a reply that
// was already delivered. The script reads only command a itself, yet b is recorded too, as lines
// that come during WaitClosed also count as received.
TEST_F(ClientTest, RepliesAreTakenInOrderOnePerCommand) {
  QmpPeer peer(socket_, [](PeerConn& c) {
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
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{std::string(kCaps), "{\"execute\": \"a\"}",
                                                       "{\"execute\": \"b\"}"}));
}

TEST_F(ClientTest, CommandIsSentUnchangedWithOneLineFeed) {
  QmpPeer peer(socket_, [](PeerConn& c) {
    if (!c.Handshake()) return;
    c.ReadLine();
    c.Send(kOk);
    c.WaitClosed();
  });
  Client c = connected(peer);
  // The spaces at both ends and the uneven spacing inside would reveal any trimming or
  // reformatting of the command on its way out.
  const std::string command = " {\"execute\":\"human-monitor-command\", \"x\": \"a b\"} ";
  ASSERT_TRUE(c.ExecuteCommand(command));
  c.Close();
  peer.Stop();
  ASSERT_EQ(peer.Received().size(), 2u);
  EXPECT_EQ(peer.Received()[1], command);
}

TEST_F(ClientTest, EventsDoNotExtendTheCommandDeadline) {
  // Events every 20 ms for far longer than the client's limit; if each line
  // renewed the deadline, the client would see the stream end instead.
  QmpPeer peer(socket_, [](PeerConn& c) {
    if (!c.Handshake() || !c.ReadLine()) return;
    // The 10 s are only a backstop for a client that never gives up. At one event every 20 ms,
    // about 15 arrive within the client's 300 ms, so a deadline renewed by each line would not
    // expire.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && !c.ClientClosed()) {
      if (!c.Send("{\"event\": \"STOP\", \"data\": {}}\r\n") || !c.Pause(20ms)) return;
    }
  });
  Client c = connected(peer, 300ms);
  Result<std::string> r = c.ExecuteCommand("{\"execute\": \"x\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp read: i/o timeout");
}

// A failed Connect closes the connection, but a failed command doesn't: Connected() is still true
// after the timeout, and closing is up to the caller.
TEST_F(ClientTest, SilentPeerTimesOutTheCommandAndLeavesTheConnectionOpen) {
  QmpPeer peer(socket_, [](PeerConn& c) {
    if (c.Handshake()) c.WaitClosed();
  });
  Client c = connected(peer, 200ms);
  Result<std::string> r = c.ExecuteCommand("{\"execute\": \"x\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp read: i/o timeout");
  EXPECT_TRUE(c.Connected());
}

// The script ends right after half a reply, which closes the peer's side. The fragment is dropped
// and isn't quoted in the error, and the client still counts as connected.
TEST_F(ClientTest, PartialLineThenEndOfStreamFailsWithoutTheText) {
  QmpPeer peer(socket_, [](PeerConn& c) {
    if (c.Handshake() && c.ReadLine()) c.Send("{\"return\": {\"status\": \"runn");
  });
  Client c = connected(peer);
  Result<std::string> r = c.ExecuteCommand("{\"execute\": \"x\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp read: end of stream");
  EXPECT_TRUE(c.Connected());
}

TEST_F(ClientTest, WriteToClosedPeerFails) {
  QmpPeer peer(socket_, [](PeerConn& c) { c.Handshake(); });
  Client c = connected(peer);
  // Waiting for the peer to be gone makes the write fail. Otherwise the command might still be
  // sent, and the error would come from the read. Connected() stays true afterwards, so it tells
  // whether the client holds a connection and not whether the peer is alive.
  peer.Stop();  // the peer's end is closed now
  Result<std::string> r = c.ExecuteCommand("{\"execute\": \"x\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp write: write: Broken pipe");
  EXPECT_TRUE(c.Connected());
}

TEST_F(ClientTest, WriteToPeerThatNeverReadsTimesOut) {
  QmpPeer peer(socket_, [](PeerConn& c) {
    // The peer neither reads nor closes. Once the socket buffers are full the 32 MiB command can't
    // move on, so the deadline has to cover the write as well as the read.
    if (c.Handshake()) c.Pause(QmpPeer::kPatience);
  });
  Client c = connected(peer, 300ms);
  // Far more than the socket buffers hold.
  std::string huge = "{\"execute\": \"" + std::string(32 << 20, 'x') + "\"}";
  Result<std::string> r = c.ExecuteCommand(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp write: i/o timeout");
}

// The unreadable line of 3 MiB and the event of 8 MiB are both skipped, and the reply of 8 MiB
// comes back complete. Each line is well below the default limit of 64 MiB, so no limit comes into
// play.
TEST_F(ClientTest, HugeLinesAreReadWhole) {
  const std::string big(8 << 20, 'z');
  std::string garbage(3 << 20, '\x01');
  garbage += "\xff\xfe not json";
  // Twenty megabytes through the sanitizers on a busy machine take seconds:
  // the bound is generous, as speed is no part of what is tested.
  Result<std::string> r = replyTo(
      socket_,
      garbage + "\n" + "{\"event\": \"" + big + "\"}\r\n" + "{\"return\": \"" + big + "\"}\r\n",
      120s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"return\": \"" + big + "\"}");
}

TEST_F(ClientTest, LinesOverTheLimitFailTheExchange) {
  // A small limit that the greeting and the handshake's reply fit; a line's
  // CR counts, its LF does not.
  constexpr size_t kLimit = 4096;
  const std::string head = "{\"return\": \"";
  const std::string tail = "\"}";
  // Builds a valid reply of exactly length bytes: 12 for head, 2 for tail and the rest filler, so
  // 4095 gives 4081 times z. A length below 14 would wrap around in the unsigned subtraction.
  auto reply = [&](size_t length) {
    return head + std::string(length - head.size() - tail.size(), 'z') + tail;
  };
  struct Case {
    std::string name = {};
    std::string wire = {};
    std::string want = {};  // the reply, or the error
    bool ok = false;
  };
  // With its CR, the first reply is 4095 + 1 = 4096 bytes and just fits; the second is 4097 and
  // fails. The oversized event shows that the limit applies before a line is recognized as one to
  // skip. The last case sends 12288 bytes without a line feed, so the limit must act while the
  // line is still incomplete.
  const Case cases[] = {
      {"at the limit", reply(kLimit - 1) + "\r\n", reply(kLimit - 1), true},
      {"one byte over", reply(kLimit) + "\r\n", "qmp read: line longer than 4 KiB"},
      {"an event over the limit", "{\"event\": \"" + std::string(kLimit, 'e') + "\"}\r\n",
       "qmp read: line longer than 4 KiB"},
      {"no line feed at all, the peer waiting", std::string(3 * kLimit, '\0'),
       "qmp read: line longer than 4 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socket_);
    // The limit, not the deadline, ends the read.
    Result<std::string> r = replyTo(socket_, c.wire, 120s, kLimit);
    EXPECT_EQ(r.has_value(), c.ok);
    // want holds the reply for the case that succeeds and the error text for the others, so one
    // comparison serves both.
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

TEST_F(ClientTest, EndlessLineFailsAtTheRealLimit) {
  // A peer sending zeros without end, as /dev/zero would.
  QmpPeer peer(socket_, [](PeerConn& c) {
    if (!c.Handshake() || !c.ReadLine()) return;
    // The zeros go out in chunks of 1 MiB, so a little over 64 of them are enough to pass the
    // default limit, which NewClient leaves in place. The client must stop there and not go on
    // collecting the line until its 120 s are over.
    const std::string zeros(1 << 20, '\0');
    while (c.Send(zeros)) {
    }
  });
  Client client = NewClient(socket_, 120s);
  ASSERT_TRUE(client.Connect());
  Result<std::string> r = client.ExecuteCommand(R"({"execute": "x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp read: line longer than 64 MiB");
  client.Close();  // ends the peer's sending
}

TEST_F(ClientTest, GarbageBytesAreSkipped) {
  // The s suffix keeps the literal's full length. Without it the string would be built from a C
  // string and end at the first NUL, leaving it empty. The literal holds three lines, and none of
  // them is valid JSON.
  std::string garbage = "\0\0\x80\xc3\x28{[\"\\\n\x1b[K]]}}\r\n\xef\xbb\xbf{}x\n"s;
  // A million open brackets also test the depth of the parser: one that called itself for each
  // bracket could run out of stack.
  garbage += std::string(1 << 20, '[') + "\n";  // deep but valid-looking nesting, unterminated
  garbage += std::string(100000, '[') + std::string(100000, ']') + "\n";  // deep and valid
  // Reading a megabyte of brackets is slow under the sanitizers on a busy
  // machine: the bound is generous, as it is no part of what is tested.
  Result<std::string> r = replyTo(socket_, garbage + "{\"return\": {}}\n", 120s);
  ASSERT_TRUE(r) << r.error().message();
  // The deep array is valid JSON and not an event: it is the reply.
  EXPECT_EQ(*r, std::string(100000, '[') + std::string(100000, ']'));
}

// Every operation reports the missing connection itself, and a sequence adds the number of the
// step, counting from 1. An empty sequence has no step that could fail, so it succeeds even
// without a connection. Closing a client that was never connected does nothing, however often it
// is done.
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
  QmpPeer peer(socket_, [](PeerConn& c) {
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
  QmpPeer peer(socket_, [&](PeerConn& c) {
    if (c.Handshake()) sawClose = c.WaitClosed();
  });
  {
    Client c = connected(peer);
    // The connection passes to moved, which must be the one that reports being connected. When the
    // block ends both objects are destroyed, and the peer must then see the connection close,
    // although Close was not called.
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
  // Missing and null members count as empty, so {"return": {}} gives an empty status and a null
  // error is no error. An error object wins over a status in the same reply. Its missing parts are
  // empty as well, so {"error": {}} reads "query-status error: : ". A member of the wrong type
  // fails the parse with its path and the whole reply, even for running, which isn't returned.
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
    QmpPeer peer(socket_, [&](PeerConn& c) {
      if (!c.Handshake() || !c.ReadLine()) return;
      c.Send(tc.reply + "\r\n");
      c.WaitClosed();
    });
    Client c = connected(peer);
    Result<std::string> r = c.QueryStatus();
    c.Close();
    peer.Stop();
    // The two lines are the handshake's capabilities command and the query itself.
    ASSERT_EQ(peer.Received().size(), 2u);
    EXPECT_EQ(peer.Received()[1], R"({"execute": "query-status"})");
    EXPECT_EQ(peer.Received()[1].size(), 27u);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, tc.status);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
}

TEST_F(ClientTest, HumanMonitorSendsTheCommandLineAndReturnsWhatItPrinted) {
  struct Case {
    std::string reply = {};
    std::string printed = {};
    std::string error = {};  // empty: success
  };
  // In these raw strings \r\n is a JSON escape of four characters, so the reply stays on one line
  // on the wire, while the expected text holds a real CR and LF. Only a string in return is
  // accepted, and an empty one is fine. An object there or an error reply fails, with the
  // monitor's command line as the prefix and the reply quoted in full.
  const Case cases[] = {
      {R"({"return": "Hub -1 (net0):\r\n  TCP[HOST_FORWARD]\r\n"})",
       "Hub -1 (net0):\r\n  TCP[HOST_FORWARD]\r\n"},
      {R"({"return": ""})", ""},
      {R"({"return": {}})", "", R"(info usernet: unexpected reply {"return": {}})"},
      {R"({"error": {"class": "GenericError", "desc": "no"}})", "",
       R"(info usernet: unexpected reply {"error": {"class": "GenericError", "desc": "no"}})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reply);
    std::filesystem::remove(socket_);
    QmpPeer peer(socket_, [&](PeerConn& c) {
      if (!c.Handshake() || !c.ReadLine()) return;
      c.Send(tc.reply + "\r\n");
      c.WaitClosed();
    });
    Client c = connected(peer);
    Result<std::string> r = c.HumanMonitor("info usernet");
    c.Close();
    peer.Stop();
    ASSERT_EQ(peer.Received().size(), 2u);
    EXPECT_EQ(peer.Received()[1],
              R"({"arguments":{"command-line":"info usernet"},"execute":"human-monitor-command"})");
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, tc.printed);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
}

// QueryStatus puts its own name only before errors found in the reply. A failure of the exchange
// keeps the text it had from ExecuteCommand.
TEST_F(ClientTest, QueryStatusPassesExchangeErrorsUnchanged) {
  QmpPeer peer(socket_, [](PeerConn& c) {
    if (c.Handshake()) c.ReadLine();
  });
  Client c = connected(peer);
  Result<std::string> r = c.QueryStatus();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp read: end of stream");
}

// An error reply is not a failed exchange: the result holds a value, and that value is false. The
// second command is not sent, and the reply itself reaches the caller only through the log record.
TEST_F(ClientTest, SequenceStopsAtFirstErrorReplyAndLogsIt) {
  const std::string errorReply =
      R"({"error": {"class": "CommandNotFound", "desc": "The command x has not been found"}})";
  QmpPeer peer(socket_, [&](PeerConn& c) {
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
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{std::string(kCaps), commands[0]}));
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
  // The marker is the word error in lower case with a quote on both sides. So "errors" passes, and
  // so does a monitor message that begins with "Error:", which counts as a successful step here.
  const Case cases[] = {
      {R"({"return": "error"})", false},
      {R"({"return": "errors"})", true},
      {R"({"return": "Error: Duplicate device ID 'hot_d_1'\r\n"})", true},
      {R"({"return": {}})", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.reply);
    std::filesystem::remove(socket_);
    QmpPeer peer(socket_, [&](PeerConn& c) {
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
  QmpPeer peer(socket_, [](PeerConn& c) {
    if (!c.Handshake()) return;
    for (int i = 0; i < 2; ++i) {
      if (!c.ReadLine() || !c.Send(kOk)) return;
    }
    c.WaitClosed();
  });
  Client c = connected(peer);
  // How many lines the peer had received when each pause began.
  std::vector<size_t> receivedAtPause;
  // The hook runs when the client asks the fake clock to sleep. It finds 2 lines, the capabilities
  // command and the first command, which proves that the second one hasn't been sent yet.
  clock_.OnSleep([&] { receivedAtPause.push_back(peer.Received().size()); });
  const std::vector<std::string> commands = {"{\"execute\": \"a\"}", "{\"execute\": \"b\"}"};
  Result<bool> r = c.ExecuteSequence(commands);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  c.Close();
  peer.Stop();
  ASSERT_EQ(peer.Received().size(), 3u);
  ASSERT_EQ(peer.SentCount(), 4);  // greeting, caps reply, two replies
  // One pause of 50 ms, after the first command was answered and before the
  // second was sent.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{50ms}));
  EXPECT_EQ(receivedAtPause, (std::vector<size_t>{2}));
}

// Step 1 is answered, one pause follows, and step 2 then meets the end of the stream. The single
// sleep shows that the sequence ended there and didn't go on to the third command. Unlike an error
// reply, this gives an error and not false.
TEST_F(ClientTest, SequenceExchangeFailureNamesTheStep) {
  QmpPeer peer(socket_, [](PeerConn& c) {
    if (c.Handshake() && c.ReadLine()) c.Send(kOk);
    c.ReadLine();  // then close without answering step 2
  });
  Client c = connected(peer);
  const std::vector<std::string> commands = {"{}", "{}", "{}"};
  Result<bool> r = c.ExecuteSequence(commands);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp seq step 2: qmp read: end of stream");
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{50ms}));
}

TEST_F(ClientTest, SequenceAsksTheJudgeAboutEachReplyAndStopsAtARefusal) {
  QmpPeer peer(socket_, testsupport::Answering([](const std::string& command, int) {
                 // The answer carries the second character of the command, so "xa" is answered
                 // with {"return": "a"} and each reply can be traced to its command.
                 return testsupport::QmpAnswer(
                     std::vector<std::string>{R"({"return": ")" + command.substr(1, 1) + R"("})"});
               }));
  Client c = connected(peer);
  const std::vector<std::string> commands = {"xa", "xb", "xc"};
  std::vector<std::string> asked;
  Result<bool> r =
      c.ExecuteSequence(commands, [&](size_t step, std::string_view reply) -> Result<bool> {
        asked.push_back(std::to_string(step) + " " + std::string(reply));
        // True from the judge means that the reply is refused. Step 1 gets false and the sequence
        // goes on; step 2 gets true, so the sequence returns false, logs the reply with i=2 and
        // doesn't send "xc".
        return step == 2;
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  c.Close();
  peer.Stop();
  EXPECT_EQ(asked, (std::vector<std::string>{R"(1 {"return": "a"})", R"(2 {"return": "b"})"}));
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"xa", "xb"}));
  std::vector<std::string> lines = logs();
  ASSERT_EQ(lines.size(), 2u);  // connect, then the refused step
  EXPECT_NE(lines[1].find("level=ERROR msg=\"qmp seq step returned error\" i=2 resp=" +
                          base::Quote(R"({"return": "b"})") + "\n"),
            std::string::npos)
      << lines[1];
}

// A judge that fails is not the same as one that refuses: the sequence returns an error with the
// step's number before the judge's text, and writes no error record. In both cases the remaining
// commands are not sent.
TEST_F(ClientTest, SequenceJudgeFailureNamesTheStepAndEndsIt) {
  QmpPeer peer(socket_, testsupport::Answering([](const std::string&, int) {
                 return testsupport::QmpAnswer(std::vector<std::string>{R"({"return": {}})"});
               }));
  Client c = connected(peer);
  const std::vector<std::string> commands = {"{}", "{}"};
  Result<bool> r = c.ExecuteSequence(
      commands, [](size_t, std::string_view) -> Result<bool> { return Fail("query: boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "qmp seq step 1: query: boom");
  c.Close();
  peer.Stop();
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"{}"}));
  EXPECT_EQ(logs().size(), 1u);  // the connect only
}

}  // namespace
}  // namespace compute::qmp
