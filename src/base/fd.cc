#include "base/fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace compute::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Calls put until data is empty, dropping what each call took; returns 0, or
// the errno of the call that failed (EINTR is retried).
template <typename Put>
int putAll(std::string_view& data, Put put) {
  while (!data.empty()) {
    ssize_t n = put(data);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  return putAll(data, [fd](std::string_view d) { return ::write(fd, d.data(), d.size()); });
}

int SendAvailable(int fd, std::string_view& data) {
  return putAll(data,
                [fd](std::string_view d) { return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); });
}

}  // namespace compute::base
