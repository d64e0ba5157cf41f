// The readers behind DecodeList.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "domain/shape.h"

namespace compute::domain::json_paths {

// The full reader on nlohmann's SAX parser: every rule and every error text of
// DecodeList.
template <Shaped R>
Result<std::vector<R>> DecodeFull(std::string_view body, size_t maxRecords);

extern template Result<std::vector<ComputeVM>> DecodeFull(std::string_view, size_t);
extern template Result<std::vector<ComputeAttachment>> DecodeFull(std::string_view, size_t);

}  // namespace compute::domain::json_paths
