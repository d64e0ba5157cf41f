// The attachment store: "attachments.yml", the disks this host has attached,
// filed by status ID.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "reconcile/interfaces.h"
#include "store/file_store.h"

namespace compute::store {

// Records are matched by Status.ID; the file is written with mode 0644.
// Failures are logged ("attachment store ..."), never returned.
class AttachmentStore final : public reconcile::AttachmentStore {
 public:
  static constexpr std::string_view kFileName = "attachments.yml";  // in the work directory root

  explicit AttachmentStore(std::string path, base::FileWriter& writer = base::RealFileWriter(),
                           std::chrono::nanoseconds settle = kSettleTime)
      : file_(std::move(path), writer, settle) {}

  bool Load(std::vector<domain::ComputeAttachment>& atts) override { return file_.Load(atts); }
  void Add(const domain::ComputeAttachment& a) override { file_.Add(a); }
  void Delete(const domain::ComputeAttachment& a) override { file_.Delete(a); }

 private:
  FileStore<domain::ComputeAttachment> file_;
};

}  // namespace compute::store
