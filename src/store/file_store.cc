#include "store/file_store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "statefile/yaml_reader.h"
#include "statefile/yaml_writer.h"

namespace compute::store {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;

// What sets the two stores apart.
template <typename Record>
struct Kind;

template <>
struct Kind<ComputeVM> {
  static constexpr std::string_view kName = "vm store";
  static constexpr mode_t kMode = 0600;  // the file holds the VMs' passwords
  static constexpr bool kWrapRenameError = true;
  static const std::string& Key(const ComputeVM& vm) { return vm.OwnerID; }
};

template <>
struct Kind<ComputeAttachment> {
  static constexpr std::string_view kName = "attachment store";
  static constexpr mode_t kMode = 0644;
  static constexpr bool kWrapRenameError = false;
  static const std::string& Key(const ComputeAttachment& a) { return a.Status.ID; }
};

// How many ".unreadable.N" names are tried before giving up.
constexpr int kMaxSetAside = 1000;

template <typename Record>
std::string message(std::string_view step) {
  return fmt::format("{} {}", Kind<Record>::kName, step);
}

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path) {
  Result<std::string> data = base::ReadRegularFile(path, kMaxStateFileBytes);
  if (!data) {
    if (data.error().code() == ENOENT) return std::optional<std::string>();
    return std::unexpected(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

// Writes text to a fresh file at path and flushes it to disk. A file left
// there before is removed first, so its permission bits (or a link to another
// file) never carry over.
Result<> writeFresh(base::FileWriter& writer, const std::string& path, std::string_view text,
                    mode_t mode) {
  Result<> removed;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) removed = SysError(errno, "remove {}", path);
  Result<> written = writer.WriteFile(path, text, mode, {.exclusive = true, .sync = true});
  // A read-only file system refuses even the removal of nothing; the create
  // then fails too and names what could not be done. The removal's error
  // counts only when what it left is in the way.
  if (!written && written.error().code() == EEXIST && !removed) return removed;
  return written;
}

// Gives the file at path a second name, the first free "<path>.unreadable.N",
// and returns that name. The content stays reachable there when path is
// replaced, and no earlier set-aside file is overwritten.
Result<std::string> setAside(const std::string& path) {
  for (int n = 1; n <= kMaxSetAside; ++n) {
    std::string aside = fmt::format("{}.unreadable.{}", path, n);
    if (::link(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) return SysError(errno, "link {} {}", path, aside);
  }
  return Fail("set aside {}: no free name up to .unreadable.{}", path, kMaxSetAside);
}

bool settled(const timespec& t, std::chrono::nanoseconds settle) {
  const auto stamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  return stamp + settle < std::chrono::system_clock::now();
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

template <typename Record>
bool FileStore<Record>::Identity::operator==(const Identity& o) const {
  return dev == o.dev && ino == o.ino && mode == o.mode && size == o.size &&
         sameTime(mtime, o.mtime) && sameTime(ctime, o.ctime);
}

template <typename Record>
FileStore<Record>::FileStore(std::string path, base::FileWriter& writer,
                             std::chrono::nanoseconds settle)
    : path_(std::move(path)), writer_(writer), settle_(settle) {}

template <typename Record>
bool FileStore<Record>::Load(std::vector<Record>& records) {
  std::shared_lock lock(mu_);
  bool unreadable = false;
  return readAll(records, unreadable);
}

template <typename Record>
void FileStore<Record>::Add(const Record& r) {
  change(r, true);
}

template <typename Record>
void FileStore<Record>::Delete(const Record& r) {
  change(r, false);
}

template <typename Record>
void FileStore<Record>::change(const Record& r, bool append) {
  std::unique_lock lock(mu_);
  std::vector<Record> records;
  bool unreadable = false;
  readAll(records, unreadable);  // a failure is logged; the file is then replaced
  const std::string& key = Kind<Record>::Key(r);
  std::vector<Record> out;
  out.reserve(records.size() + 1);
  for (Record& stored : records) {
    if (Kind<Record>::Key(stored) != key) out.push_back(std::move(stored));
  }
  if (append) out.push_back(r);
  writeAll(out, unreadable);
}

template <typename Record>
bool FileStore<Record>::readAll(std::vector<Record>& records, bool& unreadable) {
  // A steady host rereads the same file every pass: when the file is the one
  // read last (same inode, size and change times, and old enough that a later
  // change must have moved them), its records are the ones read then.
  auto identity = [this]() -> std::optional<Identity> {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
  };
  unreadable = false;
  const std::optional<Identity> before = identity();
  if (before) {
    std::lock_guard lock(cacheMu_);
    if (cachedID_ == before) {
      records = cached_;  // element by element: the records' storage is reused
      return true;
    }
  }
  records.clear();
  Result<std::optional<std::string>> data = readFile(path_);
  if (!data) {
    base::LogWarn(message<Record>("read"), {{"err", data.error()}});
    // A directory cannot be replaced by a rename, so nothing needs saving.
    unreadable = data.error().code() != EISDIR;
    return false;
  }
  if (!*data || (*data)->empty()) return true;
  Result<std::vector<Record>> read = statefile::UnmarshalList<Record>(**data);
  if (!read) {
    base::LogError(message<Record>("unmarshal"), {{"err", read.error()}});
    unreadable = true;
    return false;
  }
  if (before && settled(before->mtime, settle_) && settled(before->ctime, settle_) &&
      identity() == before) {
    std::lock_guard lock(cacheMu_);
    cachedID_ = before;
    cached_ = *read;
  }
  records = std::move(*read);
  return true;
}

template <typename Record>
void FileStore<Record>::writeAll(const std::vector<Record>& records, bool unreadable) {
  std::string dir = base::DirName(path_);
  if (Result<> r = base::MkdirAll(dir, 0755); !r) {
    base::LogError(message<Record>("mkdir"), {{"err", r.error()}});
    return;
  }
  Result<std::string> text = statefile::MarshalList(records);
  if (!text) {
    base::LogError(message<Record>("marshal"), {{"err", text.error()}});
    return;
  }
  std::string tmp = path_ + ".tmp";
  if (Result<> r = writeFresh(writer_, tmp, *text, Kind<Record>::kMode); !r) {
    base::LogError(message<Record>("write tmp"), {{"err", r.error()}});
    return;
  }
  if (unreadable) {
    Result<std::string> aside = setAside(path_);
    if (!aside) {
      base::LogError(message<Record>("set aside"), {{"err", aside.error()}});
      return;
    }
    base::LogError(message<Record>("unreadable file set aside"),
                   {{"path", path_}, {"savedAs", *aside}});
  }
  if (Result<> renamed = writer_.Rename(tmp, path_); !renamed) {
    Error err = renamed.error();
    if (Kind<Record>::kWrapRenameError) err = Wrap(err, "{} -> {}", tmp, path_).error();
    base::LogError(message<Record>("rename"), {{"err", err}});
    return;
  }
  if (Result<> r = writer_.SyncDir(dir); !r) {
    base::LogError(message<Record>("sync dir"), {{"err", r.error()}});
  }
}

template class FileStore<ComputeVM>;
template class FileStore<ComputeAttachment>;

}  // namespace compute::store
