// The two readers behind DecodeList, declared apart so that the tests and the
// differential fuzzer can hold them equal.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "domain/shape.h"

namespace compute::wire::json_paths {

// The full reader on nlohmann's SAX parser: every rule and every error text of
// DecodeList.
template <domain::Shaped R>
Result<std::vector<R>> DecodeFull(std::string_view body, size_t maxRecords);

// A strict scanner for the lists a control plane sends: nullopt whenever the
// body holds anything it leaves to DecodeFull (any error, a key with an escape
// or a non-ASCII byte, any number with a fraction or exponent or of over 19
// digits, a byte order mark, nesting deeper than 64 in an ignored member, the
// record limit reached). When it gives a list, DecodeFull gives the same one.
template <domain::Shaped R>
std::optional<std::vector<R>> DecodeFast(std::string_view body, size_t maxRecords);

// DecodeFast into records, reusing the records already there and their texts'
// storage. False where DecodeFast gives nullopt; records then holds an
// unspecified list.
template <domain::Shaped R>
bool DecodeFastInto(std::string_view body, std::vector<R>& records, size_t maxRecords);

extern template Result<std::vector<domain::ComputeVM>> DecodeFull(std::string_view, size_t);
extern template Result<std::vector<domain::ComputeAttachment>> DecodeFull(std::string_view, size_t);
extern template std::optional<std::vector<domain::ComputeVM>> DecodeFast(std::string_view, size_t);
extern template std::optional<std::vector<domain::ComputeAttachment>> DecodeFast(std::string_view,
                                                                                 size_t);
extern template bool DecodeFastInto(std::string_view, std::vector<domain::ComputeVM>&, size_t);
extern template bool DecodeFastInto(std::string_view, std::vector<domain::ComputeAttachment>&,
                                    size_t);

}  // namespace compute::wire::json_paths
