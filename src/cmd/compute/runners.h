// The adapters that bind the reconciler's runners to the VM runtime and the
// disk operations; they hold only configuration texts.
#pragma once

#include <string>

#include "reconcile/interfaces.h"

namespace compute::cmd {

class VMRunner : public reconcile::VMRunner {
 public:
  VMRunner(std::string baseImagePath, std::string workDirRoot)
      : baseImagePath_(std::move(baseImagePath)), workDirRoot_(std::move(workDirRoot)) {}
  Result<domain::ComputeVM> Start(const domain::ComputeVM& vm) override;
  void Stop(const std::string& ownerID) override;

 private:
  std::string baseImagePath_;
  std::string workDirRoot_;
};

class AttachmentRunner : public reconcile::AttachmentRunner {
 public:
  explicit AttachmentRunner(std::string workDirRoot) : workDirRoot_(std::move(workDirRoot)) {}
  Result<> Attach(const std::string& vmID, const std::string& diskID,
                  const std::string& devicePath) override;
  Result<> Detach(const std::string& vmID, const std::string& diskID) override;

 private:
  std::string workDirRoot_;
};

}  // namespace compute::cmd
