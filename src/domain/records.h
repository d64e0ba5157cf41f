// The records exchanged with the control plane and kept in the state files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace compute::domain {

// The two lists the control plane serves. The agent keeps each in a loop of
// its own, which its logs and metrics name by LoopName.
enum class List { kVMs = 0, kAttachments = 1 };
constexpr std::string_view LoopName(List list) { return list == List::kVMs ? "vm" : "attachment"; }

// What the agent reports about a record; the only value it writes is kPhaseDone.
using Phase = std::string;
inline constexpr const char* kPhaseDone = "DONE";

struct VMSpec {
  std::string Name = {};
  int64_t MemoryMb = 0;
  int64_t CPUCores = 0;
  std::string Login = {};
  std::string Password = {};
  bool operator==(const VMSpec&) const = default;
};

struct ComputeVMStatus {
  std::string ID = {};
  std::optional<int64_t> MemoryMb = {};  // absent is not 0
  std::optional<int64_t> CPUCores = {};
  std::optional<int64_t> Port = {};
  std::string CreatedAt = {};
  std::string UpdatedAt = {};
  domain::Phase Phase = {};  // qualified: g++ rejects `Phase Phase`
  bool operator==(const ComputeVMStatus&) const = default;
};

struct ComputeVM {
  VMSpec Spec = {};
  ComputeVMStatus Status = {};
  std::string OwnerID = {};
  bool operator==(const ComputeVM&) const = default;
};

struct ComputeAttachmentSpec {
  std::string VMID = {};
  std::string DiskID = {};
  std::optional<std::string> DeviceName = {};  // absent is not ""
  std::optional<std::string> DeletedAt = {};
  std::optional<std::string> DevicePath = {};
  bool operator==(const ComputeAttachmentSpec&) const = default;
};

struct ComputeAttachmentStatus {
  std::string ID = {};
  std::string CreatedAt = {};
  std::string UpdatedAt = {};
  domain::Phase Phase = {};
  bool operator==(const ComputeAttachmentStatus&) const = default;
};

struct ComputeAttachment {
  ComputeAttachmentSpec Spec = {};
  ComputeAttachmentStatus Status = {};
  std::string OwnerID = {};
  bool operator==(const ComputeAttachment&) const = default;
};

// The Status.IDs of records, by which the passes match desired and held
// records. The IDs are views into records, which must outlive the set.
template <typename Record>
std::unordered_set<std::string_view> StatusIDs(const std::vector<Record>& records) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(records.size());
  for (const Record& r : records) ids.insert(r.Status.ID);
  return ids;
}

// A set of IDs that a loop keeps from one pass to the next: each pass hands
// in its IDs in order (Begin, Add for each, Finish), and the set is built
// again only when they differ from the last pass's, which in a steady state
// they never do. It holds copies of the IDs, so the records may change or go
// after Finish.
class KeptIDs {
 public:
  KeptIDs() = default;
  // The set views the texts it holds: a copy would view the original's.
  KeptIDs(const KeptIDs&) = delete;
  KeptIDs& operator=(const KeptIDs&) = delete;

  void Begin() { n_ = 0; }
  void Add(std::string_view id) {
    if (n_ < ids_.size() && ids_[n_] == id) {
      ++n_;
      return;
    }
    // The set may view the text about to change, or one a growing list moves.
    stale_ = true;
    set_.clear();
    if (n_ < ids_.size()) {
      ids_[n_].assign(id);
    } else {
      ids_.emplace_back(id);
    }
    ++n_;
  }
  void Finish() {
    if (n_ != ids_.size()) {
      stale_ = true;
      set_.clear();
      ids_.resize(n_);
    }
    if (!stale_) return;
    set_.clear();
    set_.reserve(ids_.size());
    for (const std::string& id : ids_) set_.insert(id);
    stale_ = false;
  }

  // Valid after Finish.
  bool Contains(std::string_view id) const { return set_.contains(id); }
  bool Empty() const { return set_.empty(); }
  // Fewer than were added when some were added twice.
  size_t Distinct() const { return set_.size(); }

 private:
  std::vector<std::string> ids_;  // in the order added
  size_t n_ = 0;                  // how many this pass has added
  bool stale_ = true;             // set_ does not hold ids_ (an exception may leave it so)
  std::unordered_set<std::string_view> set_;
};

}  // namespace compute::domain
