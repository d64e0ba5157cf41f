// The two JSON readers and the two writers held equal. The quick scanner may
// give up, but a list it gives must be the full reader's list; DecodeList must
// give what the full reader gives, records or error text; and the direct
// writer must write what the document tree wrote, byte for byte, for the
// decoded records and for records whose texts are raw slices of the input
// (ill-formed UTF-8 included).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "wire/json.h"
#include "wire/json_paths.h"
#include "wire/json_tree.h"

namespace {

using compute::Result;
using compute::domain::ComputeAttachment;
using compute::domain::ComputeVM;
using compute::fuzz::Check;
namespace json_paths = compute::wire::json_paths;
namespace json_tree = compute::wire::json_tree;

template <typename R>
void writersAgree(std::span<const R> records) {
  Result<std::string> direct = compute::wire::EncodeList(records);
  Check(direct.has_value(), "records encode");
  Check(*direct == json_tree::EncodeList(records), "the writer writes what the tree wrote");
}

template <typename R>
void readersAgree(std::string_view body, size_t maxRecords) {
  std::optional<std::vector<R>> fast = json_paths::DecodeFast<R>(body, maxRecords);
  Result<std::vector<R>> full = json_paths::DecodeFull<R>(body, maxRecords);
  if (fast) {
    Check(full.has_value(), "the full reader accepts what the scanner accepts");
    Check(*fast == *full, "the scanner gives the full reader's records");
  }
  Result<std::vector<R>> list = compute::wire::DecodeList<R>(body, maxRecords);
  Check(list.has_value() == full.has_value(), "DecodeList succeeds as the full reader does");
  if (full) {
    Check(*list == *full, "DecodeList gives the full reader's records");
    writersAgree<R>(*full);
  } else {
    Check(list.error().message() == full.error().message(),
          "DecodeList fails with the full reader's text");
  }
}

// Cuts the input into texts at NUL bytes, for records of raw texts.
std::vector<std::string> pieces(std::string_view data) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '\0') {
      out.emplace_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void rawTextsAgree(std::string_view data) {
  std::vector<std::string> texts = pieces(data);
  std::vector<ComputeVM> vms;
  std::vector<ComputeAttachment> atts;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    const bool odd = i % 2 == 1;
    vms.push_back(ComputeVM{
        .Spec = {.Name = t, .MemoryMb = static_cast<int64_t>(t.size()) - 3, .Password = t},
        .Status = {.ID = t,
                   .Port = odd ? std::optional<int64_t>(INT64_MIN + static_cast<int64_t>(i))
                               : std::nullopt,
                   .UpdatedAt = odd ? t : ""},
        .OwnerID = t,
    });
    atts.push_back(ComputeAttachment{
        .Spec = {.VMID = t, .DeviceName = odd ? std::optional<std::string>(t) : std::nullopt},
        .Status = {.CreatedAt = t},
        .OwnerID = t,
    });
  }
  writersAgree<ComputeVM>(vms);
  writersAgree<ComputeAttachment>(atts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (size_t maxRecords : {SIZE_MAX, size_t{2}}) {
    readersAgree<ComputeVM>(body, maxRecords);
    readersAgree<ComputeAttachment>(body, maxRecords);
  }
  rawTextsAgree(body);
  return 0;
}
