// Tests: a scripted QMP peer on a Unix socket, standing in for a VM's QEMU.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace compute::attachment::testing {

// Listens at a path and serves one connection at a time, as QEMU does: greets,
// answers the capabilities command, then answers every further line with what
// the script returns for it. Stop() (also run by the destructor) ends every
// wait and joins the thread.
class ScriptedPeer {
 public:
  using Clock = std::chrono::steady_clock;
  // The lines to send back for one command (each is sent with CR LF; none is
  // fine), or nullopt to close the connection without an answer.
  using Script = std::function<std::optional<std::vector<std::string>>(const std::string& command)>;

  ScriptedPeer(const std::string& path, Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  void Stop();

  // Every line received after the capabilities command, in order.
  std::vector<std::string> Commands() const;
  // When each of those lines arrived.
  std::vector<Clock::time_point> CommandTimes() const;
  // How many connections were accepted.
  int Connections() const;
  // Whether every accepted connection has ended: closed by the client, or
  // by the peer when the script said so.
  bool AllClosed() const;

 private:
  void run();
  void serve(int fd);
  bool waitReadable(int fd);

  Script script_;
  int listenFd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<Clock::time_point> times_;
  int connections_ = 0;
  int closed_ = 0;
};

// A reply line that QEMU's human monitor gives for printed text.
std::string MonitorReply(std::string_view printed);

}  // namespace compute::attachment::testing
