/*
 * Plays the server end of a QMP socket for tests. One thread accepts a connection, greets, expects
 * the capabilities command, then records each further line with its time and sends what the script
 * returns for it. Connections are served one after another, so a second client waits in the listen
 * queue. The mutex guards the records and counters shared with the test's thread, and a pipe wakes
 * the peer when it must stop.
 */
#include "attachment/scripted_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace compute::attachment::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGreeting =
    R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": ""}, "capabilities": ["oob"]}})";
constexpr std::string_view kCaps = R"({"execute": "qmp_capabilities"})";
// Bound for the peer's own waits: far beyond any limit a test gives the client.
constexpr auto kPatience = 30s;

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a client that has gone into an error here, where SIGPIPE could end the
    // whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string MonitorReply(std::string_view printed) {
  return nlohmann::json{{"return", std::string(printed)}}.dump();
}

ScriptedPeer::ScriptedPeer(const std::string& path, Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "peer setup: " << std::strerror(errno);
    return;
  }
  // Started last, once the socket listens, so a client can connect as soon as the constructor
  // returns.
  thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
  // Joins first, so that the thread is not polling descriptors as they are closed.
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

void ScriptedPeer::Stop() {
  // Nothing to join after a failed setup or an earlier Stop.
  if (!thread_.joinable()) return;
  (void)!::write(stop_[1], "x", 1);
  thread_.join();
}

std::vector<std::string> ScriptedPeer::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<ScriptedPeer::Clock::time_point> ScriptedPeer::CommandTimes() const {
  std::lock_guard lock(mu_);
  return times_;
}

int ScriptedPeer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool ScriptedPeer::AllClosed() const {
  std::lock_guard lock(mu_);
  // Also true before the first connection, when both are 0.
  return closed_ == connections_;
}

// True when fd has data or its end of stream; false when the test ends or
// the patience runs out.
bool ScriptedPeer::waitReadable(int fd) {
  pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                 {.fd = stop_[0], .events = POLLIN, .revents = 0}};
  int n;
  do {
    n = ::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  } while (n < 0 && errno == EINTR);
  // Only fd decides, so input already there is served even after a stop.
  return n > 0 && p[0].revents != 0;
}

void ScriptedPeer::run() {
  while (waitReadable(listenFd_)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    serve(fd);
    ::close(fd);
  }
}

void ScriptedPeer::serve(int fd) {
  if (!sendAll(fd, std::string(kGreeting) + "\r\n")) return;
  std::string buf;
  bool negotiated = false;
  for (;;) {
    // Lines are taken from buf before more is read, so two commands in one chunk are both handled
    // and a partial one waits for its rest.
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) {
      if (!waitReadable(fd)) return;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::lock_guard lock(mu_);
        if (n == 0) ++closed_;
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (!negotiated) {
      negotiated = true;
      if (line != kCaps || !sendAll(fd, "{\"return\": {}}\r\n")) return;
      continue;
    }
    {
      // Recorded before the script runs, so a command it hangs up on is kept too. The lock is
      // released before that call, so a script can itself use Commands().
      std::lock_guard lock(mu_);
      commands_.push_back(line);
      times_.push_back(Clock::now());
    }
    std::optional<std::vector<std::string>> answer = script_(line);
    // No answer drops the connection; an empty list sends nothing and keeps it open.
    if (!answer) {
      std::lock_guard lock(mu_);
      ++closed_;  // by the peer: the client has nothing left to close
      return;
    }
    std::string out;
    for (const std::string& l : *answer) out += l + "\r\n";
    if (!sendAll(fd, out)) return;
  }
}

}  // namespace compute::attachment::testing
