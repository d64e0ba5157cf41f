// The state files as the agent finds them on disk: both record kinds from the
// same bytes. What reads must write back, read again to the same records, and
// go to the control plane and back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.h"
#include "statefile/yaml_reader.h"
#include "statefile/yaml_writer.h"
#include "wire/json.h"

namespace {

using compute::Result;
using compute::fuzz::Check;

template <typename R>
void roundTrips(std::string_view text) {
  Result<std::vector<R>> records = compute::statefile::UnmarshalList<R>(text);
  if (!records) return;
  Result<std::string> yaml = compute::statefile::MarshalList(*records);
  Check(yaml.has_value(), "read records marshal");
  Result<std::vector<R>> again = compute::statefile::UnmarshalList<R>(*yaml);
  Check(again.has_value() && *again == *records, "written records read back as themselves");
  Result<std::string> json = compute::wire::EncodeList<R>(*records);
  Check(json.has_value(), "read records encode");
  Result<std::vector<R>> sent = compute::wire::DecodeList<R>(*json);
  Check(sent.has_value() && *sent == *records, "encoded records decode to themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrips<compute::domain::ComputeVM>(text);
  roundTrips<compute::domain::ComputeAttachment>(text);
  return 0;
}
