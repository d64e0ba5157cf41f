// The one implementation behind both state stores: a YAML file of records,
// read afresh by every operation and replaced whole by every change.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "domain/records.h"

namespace compute::store {

// A state file longer than this is refused as unreadable rather than read
// into memory: real ones stay far below it (about 400 bytes a record).
inline constexpr size_t kMaxStateFileBytes = size_t{256} << 20;

// Instantiated for ComputeVM (key OwnerID, mode 0600, "vm store ..." logs) and
// ComputeAttachment (key Status.ID, mode 0644, "attachment store ..." logs).
// Failures are logged, never returned. Safe for use by several threads.
template <typename Record>
class FileStore {
 public:
  // writer puts the new file in place; tests pass one that fails on purpose.
  explicit FileStore(std::string path, base::FileWriter& writer = base::RealFileWriter());
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // The stored records in file order; empty when the file is missing, empty or
  // unreadable.
  std::vector<Record> LoadAll();
  // Replaces every stored record with r's key by r, at the end of the list.
  void Add(const Record& r);
  // Removes every stored record with r's key; writes the file even when none was.
  void Delete(const Record& r);

 private:
  struct Content {
    std::vector<Record> records = {};
    // The file holds something we could not read: set it aside before replacing it.
    bool unreadable = false;
  };
  Content readAll();
  void writeAll(const std::vector<Record>& records, bool unreadable);
  void change(const Record& r, bool append);

  std::string path_;
  base::FileWriter& writer_;
  std::shared_mutex mu_;
};

extern template class FileStore<domain::ComputeVM>;
extern template class FileStore<domain::ComputeAttachment>;

}  // namespace compute::store
