// A VM's QMP socket as a broken or hostile QEMU may answer: the input is all a
// peer sends, greeting first, before it closes. The client connects and runs
// the commands of a pass until the conversation fails; what it takes as a
// reply must be a whole, stripped line within the limit.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/subprocess.h"
#include "check.h"
#include "qmp/client.h"

namespace {

using compute::fuzz::Check;

// Small, so that inputs of a few kilobytes reach the limit.
constexpr size_t kMaxLine = 1024;

// Pauses of a sequence take no time.
class NoClock : public compute::base::Clock {
 public:
  compute::base::TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds) override {}
  bool SleepUntil(compute::base::TimePoint, const compute::base::Cancellation&) override {
    return false;
  }
  bool WaitReadable(int, std::chrono::nanoseconds) override { return false; }
};

// Listens on a socket in a directory of its own and, on a thread, sends each
// accepted connection the bytes handed over for it, then reads until the
// client closes. Lives as long as the process.
class Peer {
 public:
  Peer() {
    std::string pattern = std::filesystem::temp_directory_path() / "qmp-fuzz-XXXXXX";
    Check(::mkdtemp(pattern.data()) != nullptr, "a temporary directory");
    dir_ = pattern;
    path_ = dir_ + "/qmp.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    Check(path_.size() < sizeof addr.sun_path, "a socket path that fits");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listen_, 4) == 0,
          "a listening socket");
    std::thread([this] { run(); }).detach();
  }

  const std::string& Path() const { return path_; }
  void RemoveFiles() const {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  // The next connection gets data; Wait returns once that connection ended.
  void Serve(std::string_view data) {
    std::lock_guard lock(mu_);
    data_ = data;
    pending_ = true;
    done_ = false;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  void run() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        Check(errno == EINTR, "accept");
        continue;
      }
      std::string_view data;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return pending_; });
        data = data_;
        pending_ = false;
      }
      while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // the client gave up and closed
        data.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      for (;;) {
        ssize_t n = ::read(fd, sink, sizeof sink);
        if (n <= 0 && !(n < 0 && errno == EINTR)) break;
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
  }

  std::string dir_;
  std::string path_;
  int listen_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view data_;
  bool pending_ = false;
  bool done_ = false;
};

Peer* peer = nullptr;

// Whether err ended the conversation, rather than judged one reply.
bool endsConversation(const compute::Error& err) {
  const std::string& m = err.message();
  return m.find("qmp read: ") != std::string::npos || m.find("qmp write: ") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  compute::base::SetLogSink([](std::string_view) {});
  peer = new Peer();
  std::atexit([] { peer->RemoveFiles(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  static NoClock clock;
  peer->Serve(std::string_view(reinterpret_cast<const char*>(data), size));
  compute::qmp::Client client(peer->Path(), 10s, clock, kMaxLine);
  compute::Result<> connected = client.Connect();
  Check(connected || !connected.error().message().starts_with("dial "), "the dial succeeds");
  const std::vector<std::string> steps = {R"({"execute": "device_del"})",
                                          R"({"execute": "blockdev-del"})"};
  for (int i = 0; connected && i < 256; ++i) {
    std::optional<compute::Error> err;
    switch (i % 4) {
      case 0: {
        compute::Result<std::string> reply = client.ExecuteCommand(R"({"execute": "x"})");
        if (!reply) {
          err = reply.error();
          break;
        }
        Check(!reply->empty() && reply->size() <= kMaxLine, "a reply is a line within the limit");
        Check(compute::base::TrimSpace(*reply) == *reply, "a reply is stripped");
        Check(reply->find('\n') == std::string::npos, "a reply is one line");
        break;
      }
      case 1:
        if (auto r = client.QueryStatus(); !r) err = r.error();
        break;
      case 2:
        if (auto r = client.HumanMonitor("info block"); !r) err = r.error();
        break;
      default:
        if (auto r = client.ExecuteSequence(steps); !r) err = r.error();
        break;
    }
    if (err && endsConversation(*err)) break;
  }
  client.Close();
  peer->Wait();
  return 0;
}
