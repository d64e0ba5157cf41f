// Test support: a scripted QMP peer on a Unix socket, standing in for a VM's
// QEMU on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace compute::testsupport {

class QmpPeer;

// The peer's side of one accepted connection, as its session sees it.
class QmpPeerConn {
 public:
  // Sends the bytes as they are; false when they could not all be sent.
  bool Send(std::string_view bytes);
  // Sends QEMU's greeting line.
  bool Greet();
  // Greets and answers the capabilities command; false if that went wrong,
  // also when the client's first line is anything else.
  bool Handshake();
  // The next line from the client (without its line feed); nullopt on end of
  // stream, on the test ending, or after QmpPeer::kPatience.
  std::optional<std::string> ReadLine();
  // Reads (recording lines) until the client closes; false if it never does.
  bool WaitClosed();
  // Sleeps for d unless the test ends first; false when it ended.
  bool Pause(std::chrono::milliseconds d);
  // Whether the client has closed its end (without consuming data).
  bool ClientClosed();
  // Ends the connection from the peer's side, without an answer.
  void HangUp();
  // Which accepted connection this is, from 0.
  int Index() const { return index_; }

 private:
  friend class QmpPeer;
  QmpPeerConn(QmpPeer& peer, int fd, int index) : peer_(peer), fd_(fd), index_(index) {}
  bool waitReadable();
  void ended();

  QmpPeer& peer_;
  int fd_;
  int index_;
  std::string buf_;
  bool eof_ = false;
  bool ended_ = false;
  bool handshaking_ = false;
};

// Listens at a path and serves one connection at a time, as QEMU does: runs
// the session on each accepted connection and closes it when the session
// returns. Stop() (also run by the destructor) ends every wait and joins.
class QmpPeer {
 public:
  using Session = std::function<void(QmpPeerConn&)>;
  // Bound for the peer's own waits: far beyond any limit a test gives a client.
  static constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

  // Listens at once; with listenWhen, only once that holds (the constructor
  // returns before, so wait for Listening()).
  QmpPeer(const std::string& path, Session session, std::function<bool()> listenWhen = {});
  ~QmpPeer();
  QmpPeer(const QmpPeer&) = delete;
  QmpPeer& operator=(const QmpPeer&) = delete;

  void Stop();

  bool Listening() const { return listening_; }
  // How many connections were accepted.
  int Connections() const;
  // Whether every accepted connection has ended: closed by the client, or
  // hung up by its session.
  bool AllClosed() const;
  // Every line received, handshakes included, in order.
  std::vector<std::string> Received() const;
  // The lines received after the handshakes only.
  std::vector<std::string> Commands() const;
  // How many Send() calls completed (greetings included).
  int SentCount() const;

 private:
  friend class QmpPeerConn;
  bool listen();
  void run();
  // Waits until fd is readable; false when the test ends first or after kPatience.
  bool waitReadable(int fd, bool dataWins);

  std::string path_;
  Session session_;
  std::function<bool()> listenWhen_;
  int listenFd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> listening_ = false;
  std::thread thread_;

  mutable std::mutex mu_;
  int connections_ = 0;
  int closed_ = 0;
  std::vector<std::string> received_;
  std::vector<std::string> commands_;
  int sent_ = 0;
};

// The lines to send for one command (each is sent with CR LF; none is fine),
// or nullopt to hang up instead.
using QmpAnswer = std::optional<std::vector<std::string>>;

// A session as QEMU holds one: handshakes, then answers every further line
// with what answer gives for it and the connection's index.
QmpPeer::Session Answering(
    std::function<QmpAnswer(const std::string& command, int connection)> answer);

// A query-status reply carrying status.
std::string StatusReply(const std::string& status);

// A session that answers query-status with reply(n) on the n-th connection
// (from 0) and leaves every other command unanswered.
QmpPeer::Session AnsweringStatus(std::function<std::string(int connection)> reply);

// How many of the commands peer received hold piece.
int CountCommands(const QmpPeer& peer, std::string_view piece);

// Leaves a socket file at path that nobody listens on, as a QEMU that died
// leaves it; false when that failed.
bool StaleSocket(const std::string& path);

}  // namespace compute::testsupport
