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

namespace compute::host {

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
  // Every inode of the table, sorted.
  std::vector<uint64_t> Inodes() const;

 private:
  // The names, back to back; byPath_'s keys point into it, and it stays
  // where it is when the object moves.
  std::unique_ptr<const std::string> names_;
  std::unordered_map<std::string_view, uint64_t> byPath_;
  std::vector<uint64_t> unnamed_;  // listeners dumped without their names

  // Builds byPath_ over names, given as (offset, length, inode).
  struct Entry {
    size_t offset = 0;
    size_t length = 0;
    uint64_t inode = 0;
  };
  static Listeners index(std::string names, const std::vector<Entry>& entries);
  static Result<Listeners> readDiag();
  static Result<Listeners> dumpDiag(bool withNames);
  friend  // Sorted.
      Result<std::vector<uint64_t>>
      ListeningInodes();
};

// The inodes of every listening stream socket, without their names: the
// cheapest look at which listeners are still there (under half a
// millisecond for thousands). Falls back to the text table; fails when
// neither can be read.
// Sorted.
Result<std::vector<uint64_t>> ListeningInodes();

// Which listener serves each socket path, remembered across looks: a look is
// one dump of the listening inodes, and a dump with names only when a path is
// not known yet or its remembered listener is gone. For one thread.
class ListenerWatch {
 public:
  // Starts a look.
  Result<> Look();
  // The inode of the listener on path at this look, or nullopt when none
  // listens. Fails when the names could not be read.
  Result<std::optional<uint64_t>> Find(const std::string& path);

 private:
  std::vector<uint64_t> live_;      // sorted
  std::optional<Listeners> named_;  // this look's names, once needed
  std::unordered_map<std::string, uint64_t> known_;
};

}  // namespace compute::host
