/*
 * Connects to Unix sockets, sends on them and reads lines from them, each call bounded by one
 * absolute deadline. The descriptors are non-blocking: a call tries its operation, or polls first
 * when reading, and shares one wait that works out the time left anew on each round. A passed
 * deadline is therefore reported the same way everywhere, as "i/o timeout". The line reader keeps
 * bytes beyond the returned line for its next call, so one reader must serve a stream throughout.
 */
#include "qmp/socket.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace compute::qmp {
namespace {

// Milliseconds left until deadline for poll(), rounded up so that poll never
// returns just before the deadline; 0 when it has passed.
int remainingMillis(Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // With 0.2 ms left this gives 1, not 0, which waitReady would take for a passed deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within an int. A poll that ends at the cap returns 0, and waitReady
  // goes round again with the time still left.
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Waits until fd is ready for events or the deadline passes. True when ready
// (also on POLLERR/POLLHUP, which the following call reports).
Result<bool> waitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    int ms = remainingMillis(deadline);
    if (ms == 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno, "poll");
    }
    if (n > 0) return true;
  }
}

// n bytes in the largest binary unit that holds it whole: "64 MiB", "4 KiB", "100 bytes".
std::string sizeText(size_t n) {
  // Zero divides evenly by everything, so it is kept out here and reads "0 bytes". 1536 is no
  // whole number of KiB and reads "1536 bytes".
  if (n != 0 && n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n != 0 && n % (size_t{1} << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

}  // namespace

Result<UniqueFd> DialUnix(const std::string& path, Deadline deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, so the zeroed address always keeps a NUL after the
  // path.
  if (path.size() >= sizeof addr.sun_path) return Fail("connect: socket path too long");
  if (path.find('\0') != std::string::npos) return Fail("connect: socket path holds a NUL byte");
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return SysError(errno, "socket");
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) return SysError(errno, "connect");
  Result<bool> ready = waitReady(fd.get(), POLLOUT, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return Fail("i/o timeout");
  // Being writable only says that the attempt has ended; SO_ERROR says whether it succeeded.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
    return SysError(errno, "connect");
  }
  if (soError != 0) return SysError(soError, "connect");
  return fd;
}

Result<> SendAll(int fd, std::string_view data, Deadline deadline) {
  for (;;) {
    const int err = base::SendAvailable(fd, data);
    if (err == 0) return {};
    if (err != EAGAIN && err != EWOULDBLOCK) return SysError(err, "write");
    Result<bool> ready = waitReady(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail("i/o timeout");
  }
}

Result<> SendAllWithFd(int fd, std::string_view data, int passed, Deadline deadline) {
  // The message below always points at one byte of data, so there must be one.
  if (data.empty()) return Fail("sendmsg: nothing to carry the descriptor");
  // The descriptor rides on the first byte alone; the rest is a plain send.
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{.iov_base = const_cast<char*>(data.data()), .iov_len = 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &passed, sizeof(int));
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    // With one byte in the message, a send either passes that byte with the descriptor or fails,
    // so a retry never passes the descriptor twice.
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SysError(errno, "sendmsg");
    Result<bool> ready = waitReady(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail("i/o timeout");
  }
  return SendAll(fd, data.substr(1), deadline);
}

Result<std::string> LineReader::ReadLine(Deadline deadline) {
  for (;;) {
    // Starting at scanned_ searches each byte once, however many reads a long line takes.
    size_t nl = pending_.find('\n', scanned_);
    if (nl != std::string::npos) {
      // nl is also the line's length: with a limit of 4, "abcd" and its line feed pass, and a
      // fifth byte fails.
      if (nl > maxLine_) return tooLong();
      std::string line = pending_.substr(0, nl);
      // What follows the line feed may hold further lines and has not been searched, so scanned_
      // goes back to 0.
      pending_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    if (pending_.size() > maxLine_) return tooLong();
    scanned_ = pending_.size();

    Result<bool> ready = waitReady(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    // pending_ keeps the partial line, so a later call can go on from it.
    if (!*ready) return Fail("i/o timeout");
    ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return SysError(errno, "read");
    }
    if (n == 0) return Fail("end of stream");
    pending_.append(chunk_.data(), static_cast<size_t>(n));
  }
}

std::unexpected<Error> LineReader::tooLong() {
  // Swapping with an empty string gives the memory back, whereas clear() would usually keep the
  // capacity.
  std::string().swap(pending_);
  scanned_ = 0;
  return Fail("line longer than {}", sizeText(maxLine_));
}

}  // namespace compute::qmp
