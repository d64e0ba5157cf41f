// Test support: the service manager's side of the notification protocol, a
// datagram socket that collects what a program sends to NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace compute::testsupport {

// Bound at path while it lives (the path must be short enough for a socket).
class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }
  // Every message received so far, in order of arrival.
  std::vector<std::string> Messages();
  // Waits until message has come count times in all.
  bool WaitMessage(std::string_view message, int count = 1,
                   std::chrono::milliseconds bound = std::chrono::seconds(60));

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> got_;
};

}  // namespace compute::testsupport
