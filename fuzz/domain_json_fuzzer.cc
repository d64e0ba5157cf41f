// The desired lists as the control plane sends them: both record kinds from
// the same bytes. What decodes must encode, decode again to the same records,
// and survive the trip through the state file's YAML unchanged.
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
void roundTrips(std::string_view body) {
  Result<std::vector<R>> records = compute::wire::DecodeList<R>(body);
  if (!records) return;
  Result<std::string> json = compute::wire::EncodeList<R>(*records);
  Check(json.has_value(), "decoded records encode");
  Result<std::vector<R>> again = compute::wire::DecodeList<R>(*json);
  Check(again.has_value() && *again == *records, "encoded records decode to themselves");
  Result<std::string> yaml = compute::statefile::MarshalList(*records);
  Check(yaml.has_value(), "decoded records marshal");
  Result<std::vector<R>> stored = compute::statefile::UnmarshalList<R>(*yaml);
  Check(stored.has_value() && *stored == *records, "marshalled records unmarshal to themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  roundTrips<compute::domain::ComputeVM>(body);
  roundTrips<compute::domain::ComputeAttachment>(body);
  return 0;
}
