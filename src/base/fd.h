// Owning file descriptors.
#pragma once

#include <string_view>

namespace compute::base {

// Owns one file descriptor; closes it when destroyed or reset. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// Writes all of data to fd (a file, a pipe, a blocking socket), going on after
// short writes and EINTR; returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// Sends what the non-blocking socket fd takes now, going on after short sends
// and EINTR, with MSG_NOSIGNAL: a peer that is gone is EPIPE, never SIGPIPE.
// Removes what went from the front of data. Returns 0 once all of it went,
// EAGAIN (or EWOULDBLOCK) when the socket takes no more for now, or the errno
// of the send that failed.
int SendAvailable(int fd, std::string_view& data);

}  // namespace compute::base
