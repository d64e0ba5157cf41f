// Which Unix sockets of this host have a listener, asked of the kernel in one
// go: whether a QEMU still serves a VM's socket, and which QEMU it is,
// without a connection or a child process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace compute::qmp {

// The kernel's text table of this network namespace's Unix sockets.
inline constexpr std::string_view kUnixSocketTable = "/proc/net/unix";

// Move-only.
class Listeners {
 public:
  // The listening stream sockets of this network namespace, from the
  // kernel's socket diagnostics (a few hundred microseconds for thousands of
  // sockets), or from its text table when those are not available. Fails
  // when neither can be read.
  static Result<Listeners> Read();
  // From the text table at path only.
  static Result<Listeners> ReadTable(const std::string& path = std::string(kUnixSocketTable));
  // The text table's listening stream sockets; lines it does not understand
  // are skipped.
  static Listeners Parse(std::string table);

  // The inode of the socket listening at path, spelled as it was bound (an
  // abstract name with a leading '@'). A new listener (a new QEMU) has a new
  // inode; nullopt when none listens.
  std::optional<uint64_t> Find(std::string_view path) const;
  size_t size() const { return byPath_.size(); }

 private:
  // The names, back to back; byPath_'s keys point into it, and it stays
  // where it is when the object moves.
  std::unique_ptr<const std::string> names_;
  std::unordered_map<std::string_view, uint64_t> byPath_;

  // Builds byPath_ over names, given as (offset, length, inode).
  struct Entry {
    size_t offset = 0;
    size_t length = 0;
    uint64_t inode = 0;
  };
  static Listeners index(std::string names, const std::vector<Entry>& entries);
  static Result<Listeners> readDiag();
};

}  // namespace compute::qmp
