// The records' JSON form on the control-plane wire: compact arrays of records.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"

namespace compute::domain {

// Decodes the first JSON value of body, which must be an array of records or
// null (the empty list); whatever follows that value is ignored. Keys match
// their fields in any letter case and the later of two members wins; unknown
// members are skipped. Fails on an empty body, a syntax error, a top-level
// value other than an array or null, or a member of the wrong JSON type
// (integers only as whole-number literals within 64 bits).
Result<std::vector<ComputeVM>> DecodeVMs(std::string_view body);
Result<std::vector<ComputeAttachment>> DecodeAttachments(std::string_view body);

// The compact JSON array of the records, members in declared order, optional
// members left out when absent and the two time stamps when empty; an empty
// list is "[]". Bytes that are not valid UTF-8 become U+FFFD.
Result<std::string> EncodeVMs(std::span<const ComputeVM> vms);
Result<std::string> EncodeAttachments(std::span<const ComputeAttachment> atts);

}  // namespace compute::domain
