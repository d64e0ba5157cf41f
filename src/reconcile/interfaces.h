// What the reconciler works through: runners that act on the host and stores
// that remember what the host holds.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "domain/records.h"

namespace compute::reconcile {

class VMRunner {
 public:
  virtual ~VMRunner() = default;
  // On success the VM runs and the returned record is the one to store.
  virtual Result<domain::ComputeVM> Start(const domain::ComputeVM& vm) = 0;
  // Stops the owner's VM and removes its directory as far as possible.
  virtual void Stop(const std::string& ownerID) = 0;
};

class AttachmentRunner {
 public:
  virtual ~AttachmentRunner() = default;
  virtual Result<> Attach(const std::string& vmID, const std::string& diskID,
                          const std::string& devicePath) = 0;
  // Success also when the disk was already absent.
  virtual Result<> Detach(const std::string& vmID, const std::string& diskID) = 0;
};

// Stores report nothing: they log their own failures.
class VMStore {
 public:
  virtual ~VMStore() = default;
  virtual std::vector<domain::ComputeVM> LoadAll() = 0;
  virtual void Add(const domain::ComputeVM& vm) = 0;
  virtual void Delete(const domain::ComputeVM& vm) = 0;
};

class AttachmentStore {
 public:
  virtual ~AttachmentStore() = default;
  virtual std::vector<domain::ComputeAttachment> LoadAll() = 0;
  virtual void Add(const domain::ComputeAttachment& a) = 0;
  virtual void Delete(const domain::ComputeAttachment& a) = 0;
};

}  // namespace compute::reconcile
