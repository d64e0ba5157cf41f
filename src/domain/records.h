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

}  // namespace compute::domain
