// New entries of a directory as an event: a wait for a file that another
// process makes can end the moment it appears.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace compute::base {

// One inotify instance watching one directory for entries made in it or moved
// into it. Move-only; the destructor closes it.
class DirWatch {
 public:
  // Fails when inotify cannot be had ("inotify: ...", e.g. no descriptor
  // left) or dir cannot be watched ("watch <dir>: ...", e.g. it is missing).
  static Result<DirWatch> For(const std::string& dir);
  // Readable once an entry has appeared since the last Drain.
  int Fd() const { return fd_.get(); }
  // Reads the events that came, so that Fd waits for the next entry. Fails
  // when the events cannot be read.
  Result<> Drain();

 private:
  explicit DirWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace compute::base
