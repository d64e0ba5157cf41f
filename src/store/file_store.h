// The one implementation behind both state stores: a YAML file of records,
// read afresh by every operation (unless the file is provably the one read
// last) and replaced whole by every change.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "domain/records.h"

namespace compute::store {

// A state file longer than this is refused as unreadable rather than read
// into memory: real ones stay far below it (about 400 bytes a record).
inline constexpr size_t kMaxStateFileBytes = size_t{256} << 20;

// A change to a file within this time of its last one may leave its size and
// timestamps as they were (timestamps are coarse, on some file systems whole
// seconds), so only a file unchanged for this long is known by its identity.
inline constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(2);

// Instantiated for ComputeVM (key OwnerID, mode 0600, "vm store ..." logs) and
// ComputeAttachment (key Status.ID, mode 0644, "attachment store ..." logs).
// Failures are logged, never returned. Safe for use by several threads.
template <typename Record>
class FileStore {
 public:
  // writer puts the new file in place; tests pass one that fails on purpose.
  // A read of a file unchanged for settle is kept and stands for the next
  // reads for as long as the file keeps its identity.
  explicit FileStore(std::string path, base::FileWriter& writer = base::RealFileWriter(),
                     std::chrono::nanoseconds settle = kSettleTime);
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // The stored records in file order into records, reusing the records
  // already there and their texts' storage; empty when the file is missing,
  // empty or unreadable. False when the read failed (and was logged).
  bool Load(std::vector<Record>& records);
  // Replaces every stored record with r's key by r, at the end of the list.
  void Add(const Record& r);
  // Removes every stored record with r's key; writes the file even when none was.
  void Delete(const Record& r);

 private:
  // Who the file at a path is: a file with the same identity holds the same
  // bytes, as long as it was not changed within the file system's timestamp
  // granularity of the moment it was seen (see readAll).
  struct Identity {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    off_t size;
    timespec mtime;
    timespec ctime;
    bool operator==(const Identity& o) const;
  };
  // The records into records, reusing them; false when a failure was logged.
  // unreadable: the file holds something we could not read, to be set aside
  // before it is replaced.
  bool readAll(std::vector<Record>& records, bool& unreadable);
  void writeAll(const std::vector<Record>& records, bool unreadable);
  void change(const Record& r, bool append);

  std::string path_;
  base::FileWriter& writer_;
  std::chrono::nanoseconds settle_;
  std::shared_mutex mu_;
  // The records of the last good read and the identity of the file they came
  // from; readers under the shared lock fill it in, hence its own lock.
  std::mutex cacheMu_;
  std::optional<Identity> cachedID_;
  std::vector<Record> cached_;
};

extern template class FileStore<domain::ComputeVM>;
extern template class FileStore<domain::ComputeAttachment>;

}  // namespace compute::store
