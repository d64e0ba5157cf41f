// The VM store: "vms.yml", the VMs this host has started, filed by owner ID.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "reconcile/interfaces.h"
#include "store/file_store.h"

namespace compute::store {

// Records are matched by OwnerID; the file is written with mode 0600 since it
// holds the VMs' passwords. Failures are logged ("vm store ..."), never returned.
class VMStore final : public reconcile::VMStore {
 public:
  static constexpr std::string_view kFileName = "vms.yml";  // in the work directory root

  explicit VMStore(std::string path, base::FileWriter& writer = base::RealFileWriter(),
                   std::chrono::nanoseconds settle = kSettleTime)
      : file_(std::move(path), writer, settle) {}

  bool Load(std::vector<domain::ComputeVM>& vms) override { return file_.Load(vms); }
  void Add(const domain::ComputeVM& vm) override { file_.Add(vm); }
  void Delete(const domain::ComputeVM& vm) override { file_.Delete(vm); }

 private:
  FileStore<domain::ComputeVM> file_;
};

}  // namespace compute::store
