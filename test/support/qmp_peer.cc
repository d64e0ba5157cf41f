/*
 * Plays a scripted QMP server. A thread in run accepts clients one after another and hands each to
 * the session, which talks through a QmpPeerConn; the connections write their lines and counts
 * into the QmpPeer under mu_, where the test reads them. The pipe stop_ ends the waits that poll
 * it: Stop writes a byte that nobody reads, so the pipe stays readable for every later poll. The
 * functions at the end build ready-made sessions from an answer callback.
 */
#include "support/qmp_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace compute::testsupport {
namespace {

constexpr std::string_view kGreeting =
    R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": ""}, "capabilities": ["oob"]}})"
    "\r\n";
constexpr std::string_view kCaps = R"({"execute": "qmp_capabilities"})";
constexpr std::string_view kOk = "{\"return\": {}}\r\n";

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

bool QmpPeerConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a client that has
    // gone into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  std::lock_guard lock(peer_.mu_);
  ++peer_.sent_;
  return true;
}

bool QmpPeerConn::Greet() { return Send(kGreeting); }

bool QmpPeerConn::Handshake() {
  if (!Greet()) return false;
  // While this is set, ReadLine records the line in received_ but not in commands_.
  handshaking_ = true;
  std::optional<std::string> caps = ReadLine();
  handshaking_ = false;
  // The comparison is exact: ReadLine strips only the line feed, so a CR or other spacing fails
  // the handshake.
  return caps && *caps == kCaps && Send(kOk);
}

std::optional<std::string> QmpPeerConn::ReadLine() {
  for (;;) {
    // Looks in the buffer before the socket, as one read can bring several lines: after "a\nb\n"
    // the first call returns "a" and the next "b" without a read.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      std::lock_guard lock(peer_.mu_);
      peer_.received_.push_back(line);
      if (!handshaking_) peer_.commands_.push_back(line);
      return line;
    }
    if (!waitReadable()) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      eof_ = true;
      ended();
    }
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

bool QmpPeerConn::WaitClosed() {
  while (ReadLine()) {
  }
  // ReadLine also gives nullopt on a timeout, a read error or Stop; eof_ tells the client's close
  // from those.
  return eof_;
}

bool QmpPeerConn::Pause(std::chrono::milliseconds d) {
  pollfd p{.fd = peer_.stop_[0], .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

bool QmpPeerConn::ClientClosed() {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  // A peeked result of 0 is end of stream. Unread data gives 1 instead, so a close behind it does
  // not show until that data is read.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void QmpPeerConn::HangUp() {
  ::shutdown(fd_, SHUT_RDWR);
  ended();
}

// Data or end of stream wins over the test ending.
bool QmpPeerConn::waitReadable() { return peer_.waitReadable(fd_, true); }

void QmpPeerConn::ended() {
  // A session can read end of stream and also call HangUp; counting the connection twice would
  // break AllClosed's comparison with connections_.
  if (ended_) return;
  ended_ = true;
  std::lock_guard lock(peer_.mu_);
  ++peer_.closed_;
}

QmpPeer::QmpPeer(const std::string& path, Session session, std::function<bool()> listenWhen)
    : path_(path), session_(std::move(session)), listenWhen_(std::move(listenWhen)) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "peer pipe: " << std::strerror(errno);
    return;
  }
  // Binding here rather than on the thread lets a client connect as soon as the constructor
  // returns.
  if (!listenWhen_ && !listen()) return;
  thread_ = std::thread([this] { run(); });
}

QmpPeer::~QmpPeer() {
  // The thread still polls these descriptors, so it is joined before they are closed.
  Stop();
  for (int fd : {listenFd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void QmpPeer::Stop() {
  if (!thread_.joinable()) return;
  (void)!::write(stop_[1], "x", 1);
  thread_.join();
}

int QmpPeer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool QmpPeer::AllClosed() const {
  std::lock_guard lock(mu_);
  return closed_ == connections_;
}

std::vector<std::string> QmpPeer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> QmpPeer::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

int QmpPeer::SentCount() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool QmpPeer::listen() {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address(path_);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 8) != 0) {
    ADD_FAILURE() << "peer listen at " << path_ << ": " << std::strerror(errno);
    return false;
  }
  listening_ = true;
  return true;
}

bool QmpPeer::waitReadable(int fd, bool dataWins) {
  pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                 {.fd = stop_[0], .events = POLLIN, .revents = 0}};
  int n;
  do {
    n = ::poll(p, 2, static_cast<int>(kPatience.count()));
  } while (n < 0 && errno == EINTR);
  // With dataWins false a stop wins even if fd is ready too; with it true, input that is already
  // there is still delivered.
  if (n <= 0 || (!dataWins && p[1].revents != 0)) return false;
  return p[0].revents != 0;
}

void QmpPeer::run() {
  if (listenWhen_) {
    // Polls the condition until it holds, the test ends or the patience runs out.
    pollfd stop{.fd = stop_[0], .events = POLLIN, .revents = 0};
    for (auto until = std::chrono::steady_clock::now() + kPatience; !listenWhen_();) {
      if (::poll(&stop, 1, 5) != 0 || std::chrono::steady_clock::now() > until) return;
    }
    if (!listen()) return;
  }
  // The test ending wins over a waiting client: nothing new starts after Stop().
  while (waitReadable(listenFd_, false)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int index;
    {
      std::lock_guard lock(mu_);
      index = connections_++;
    }
    QmpPeerConn conn(*this, fd, index);
    // The close after the session does not raise closed_; only reading end of stream or HangUp
    // does.
    session_(conn);
    ::close(fd);
  }
}

QmpPeer::Session Answering(
    std::function<QmpAnswer(const std::string& command, int connection)> answer) {
  return [answer = std::move(answer)](QmpPeerConn& c) {
    if (!c.Handshake()) return;
    while (std::optional<std::string> command = c.ReadLine()) {
      QmpAnswer lines = answer(*command, c.Index());
      if (!lines) {
        c.HangUp();
        return;
      }
      std::string out;
      for (const std::string& line : *lines) out += line + "\r\n";
      // All lines go out in one Send, so SentCount grows by one per answer, and not at all for an
      // empty list.
      if (!out.empty() && !c.Send(out)) return;
    }
  };
}

std::string StatusReply(const std::string& status) {
  return R"({"return": {"status": ")" + status + R"(", "singlestep": false, "running": false}})";
}

QmpPeer::Session AnsweringStatus(std::function<std::string(int connection)> reply) {
  return Answering([reply](const std::string& command, int connection) -> QmpAnswer {
    if (command.find("query-status") == std::string::npos) return std::vector<std::string>{};
    return std::vector<std::string>{reply(connection)};
  });
}

int CountCommands(const QmpPeer& peer, std::string_view piece) {
  int n = 0;
  for (const std::string& command : peer.Commands()) {
    if (command.find(piece) != std::string::npos) ++n;
  }
  return n;
}

bool StaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr = address(path);
  // bind creates the socket file, and closing the descriptor does not remove it, so later connects
  // find a file without a listener.
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace compute::testsupport
