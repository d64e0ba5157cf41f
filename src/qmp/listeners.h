// Which Unix sockets of this host have a listener, from the kernel's socket
// table in one read: whether a QEMU still serves a VM's socket, and which
// QEMU it is, without a connection or a child process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace compute::qmp {

// The kernel's table of this network namespace's Unix sockets.
inline constexpr std::string_view kUnixSocketTable = "/proc/net/unix";

// Move-only.
class Listeners {
 public:
  // Reads the table at path. Fails when it cannot be read.
  static Result<Listeners> Read(const std::string& path = std::string(kUnixSocketTable));
  // The table's listening stream sockets; lines it does not understand are skipped.
  static Listeners Parse(std::string table);

  // The inode of the socket listening at path, spelled as it was bound. A
  // new listener (a new QEMU) has a new inode; nullopt when none listens.
  std::optional<uint64_t> Find(std::string_view path) const;
  size_t size() const { return byPath_.size(); }

 private:
  // byPath_'s keys point into the table, which stays where it is when the
  // object moves.
  std::unique_ptr<const std::string> table_;
  std::unordered_map<std::string_view, uint64_t> byPath_;
};

}  // namespace compute::qmp
