// A scripted QMP peer for this module's tests: greets, takes the capabilities
// command and answers query-status with the reply its script gives for each
// connection, all on its own thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace compute::qemu::testenv {

class QmpPeer {
 public:
  // reply(n) is the query-status reply line of the n-th connection (from 0).
  // With listenWhen, the peer starts listening only once it holds.
  QmpPeer(std::string path, std::function<std::string(int)> reply,
          std::function<bool()> listenWhen = {})
      : path_(std::move(path)), reply_(std::move(reply)), listenWhen_(std::move(listenWhen)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~QmpPeer() { Stop(); }
  QmpPeer(const QmpPeer&) = delete;
  QmpPeer& operator=(const QmpPeer&) = delete;

  // Ends every wait and joins the thread.
  void Stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // Whether the peer is listening.
  bool Listening() const { return listening_; }
  // Connections accepted so far.
  int Connections() const { return connections_; }
  // query-status commands received so far.
  int Answered() const { return answered_; }

 private:
  static constexpr auto kPatience = std::chrono::seconds(60);
  static constexpr std::string_view kGreeting =
      R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": ""}, "capabilities": ["oob"]}})";

  // Waits for fd to be readable; false when the test ends or after kPatience.
  bool readable(int fd, std::chrono::milliseconds limit = kPatience) {
    pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                   {.fd = stop_[0], .events = POLLIN, .revents = 0}};
    int n;
    do {
      n = ::poll(p, 2, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0 && p[1].revents == 0 && p[0].revents != 0;
  }

  bool stopped() {
    pollfd p{.fd = stop_[0], .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
  }

  static bool send(int fd, const std::string& line) {
    std::string data = line + "\r\n";
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  std::optional<std::string> readLine(int fd, std::string& buf) {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      if (!readable(fd)) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  void serve(int fd, int index) {
    std::string buf;
    if (!send(fd, std::string(kGreeting))) return;
    if (!readLine(fd, buf) || !send(fd, R"({"return": {}})")) return;
    while (std::optional<std::string> line = readLine(fd, buf)) {
      if (line->find("query-status") == std::string::npos) continue;
      ++answered_;  // before the reply, which lets the client go on
      if (!send(fd, reply_(index))) return;
    }
  }

  void run() {
    if (listenWhen_) {
      auto until = std::chrono::steady_clock::now() + kPatience;
      while (!listenWhen_()) {
        if (stopped() || std::chrono::steady_clock::now() > until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0) {
      ::close(listener);
      return;
    }
    listening_ = true;
    while (readable(listener)) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      int index = connections_++;
      serve(conn, index);
      ::close(conn);
    }
    ::close(listener);
  }

  std::string path_;
  std::function<std::string(int)> reply_;
  std::function<bool()> listenWhen_;
  int stop_[2] = {-1, -1};
  std::atomic<bool> listening_ = false;
  std::atomic<int> connections_ = 0;
  std::atomic<int> answered_ = 0;
  std::thread thread_;
};

// A query-status reply carrying status.
inline std::string StatusReply(const std::string& status) {
  return R"({"return": {"status": ")" + status + R"(", "singlestep": false, "running": false}})";
}

}  // namespace compute::qemu::testenv
