// Test support: a sample VM record and the directory the agent keeps for it.
#pragma once

#include <string>

#include "domain/records.h"
#include "domain/vm_dir.h"

namespace compute::testsupport {

// VM "web" of owner with 128 MB and one core, as the control plane lists it
// before its first start.
inline domain::ComputeVM SampleVM(std::string owner = "a1", std::string login = "alice",
                                  std::string password = "secret") {
  domain::ComputeVM vm;
  vm.OwnerID = std::move(owner);
  vm.Spec = {.Name = "web",
             .MemoryMb = 128,
             .CPUCores = 1,
             .Login = std::move(login),
             .Password = std::move(password)};
  vm.Status = {.ID = "vm-1", .CreatedAt = "2025-01-31T14:00:00Z"};
  return vm;
}

// Bare records as the passes match them: by Status.ID, a VM by its owner, an
// attachment by its VM and disk.
inline domain::ComputeVM VMRecord(std::string id, std::string owner) {
  domain::ComputeVM v;
  v.Status.ID = std::move(id);
  v.OwnerID = std::move(owner);
  return v;
}
// An attachment's disk as the hot-plug steps take it: its VM, its ID and its
// device path.
inline domain::ComputeAttachmentSpec DiskSpec(std::string vmID, std::string diskID,
                                              std::string devicePath = "") {
  domain::ComputeAttachmentSpec d;
  d.VMID = std::move(vmID);
  d.DiskID = std::move(diskID);
  d.DevicePath = std::move(devicePath);
  return d;
}
inline domain::ComputeAttachment AttachmentRecord(std::string id, std::string vmID,
                                                  std::string diskID) {
  domain::ComputeAttachment a;
  a.Status.ID = std::move(id);
  a.Spec.VMID = std::move(vmID);
  a.Spec.DiskID = std::move(diskID);
  return a;
}

// The directory of owner's VM below root; an owner that breaks the identifier
// rule throws, which fails the test.
inline domain::VMDir VMDirOf(const std::string& root, const std::string& owner = "a1") {
  return domain::VMDir::For(root, owner).value();
}

}  // namespace compute::testsupport
