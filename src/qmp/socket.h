// Unix stream sockets with deadlines, and a line reader over them.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace compute::qmp {

using base::UniqueFd;

using Deadline = std::chrono::steady_clock::time_point;

// Connects a non-blocking, close-on-exec stream socket to the Unix socket at
// path, waiting at most until deadline. Fails with "connect: <system text>" or
// "i/o timeout".
Result<UniqueFd> DialUnix(const std::string& path, Deadline deadline);

// Sends all of data on the non-blocking socket fd (never raising SIGPIPE),
// waiting while it is full. Fails with "i/o timeout" when the deadline passes
// first, or "write: <system text>".
Result<> SendAll(int fd, std::string_view data, Deadline deadline);

// SendAll, with the descriptor passed along with data's first byte
// (SCM_RIGHTS), which the peer takes as belonging to the message that byte
// starts. data must not be empty. Fails like SendAll, or with "sendmsg: <system
// text>" when the descriptor cannot be passed.
Result<> SendAllWithFd(int fd, std::string_view data, int passed, Deadline deadline);

// The longest line a LineReader takes by default: far beyond any reply QEMU
// gives, and a bound on what a peer that never ends its line can make us hold.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

// Reads lines from a non-blocking stream socket, at most 4096 bytes per read.
// Lines may be up to maxLine bytes long, without their line feed. Does not own
// the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd, size_t maxLine = kMaxLineBytes) : fd_(fd), maxLine_(maxLine) {}

  // The next line without its line feed. Fails with "i/o timeout" when the
  // deadline passes before a whole line is there, "end of stream" when the peer
  // closes first (a partial line is not returned), "line longer than 64 MiB"
  // (the limit) as soon as the line is known to be longer, dropping what was
  // read, or "read: <system text>". A line already buffered is returned
  // whatever the deadline.
  Result<std::string> ReadLine(Deadline deadline);

 private:
  // The error for a line over the limit; frees the buffer.
  std::unexpected<Error> tooLong();

  int fd_;
  size_t maxLine_;
  std::array<char, 4096> chunk_ = {};
  std::string pending_;  // bytes read and not yet returned
  size_t scanned_ = 0;   // pending_[0, scanned_) holds no line feed
};

}  // namespace compute::qmp
