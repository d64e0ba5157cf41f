// The records' JSON form on the control-plane wire: compact arrays of records.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "domain/shape.h"

namespace compute::wire {

// Decodes body, which must be one JSON value, an array of records or null
// (the empty list), with nothing but white space around it. Keys match
// their fields in any letter case and the later of two members wins; unknown
// members are skipped. Fails on an empty body, a syntax error, a top-level
// value other than an array or null, or a member of the wrong JSON type
// (integers only as whole-number literals within 64 bits), anything but white
// space after the value, or on a list of
// more than maxRecords records, as soon as the one over the limit begins;
// records count from 1 in the errors. Defined for ComputeVM and
// ComputeAttachment.
template <domain::Shaped R>
Result<std::vector<R>> DecodeList(std::string_view body,
                                  size_t maxRecords = std::numeric_limits<size_t>::max());

// DecodeList into records, reusing the records already there and the storage
// of their texts, so that a loop that decodes the same list pass after pass
// allocates nothing. On failure records holds an unspecified list.
template <domain::Shaped R>
Result<> DecodeListInto(std::string_view body, std::vector<R>& records,
                        size_t maxRecords = std::numeric_limits<size_t>::max());

// The compact JSON array of the records, members in table order, each left
// out as its table line says; an empty list is "[]". Bytes that are not valid
// UTF-8 become U+FFFD.
template <domain::Shaped R>
Result<std::string> EncodeList(std::span<const R> records);

// EncodeList into out, replacing what it held but reusing its storage.
template <domain::Shaped R>
Result<> EncodeListInto(std::span<const R> records, std::string& out);

extern template Result<std::vector<domain::ComputeVM>> DecodeList(std::string_view, size_t);
extern template Result<std::vector<domain::ComputeAttachment>> DecodeList(std::string_view, size_t);
extern template Result<std::string> EncodeList(std::span<const domain::ComputeVM>);
extern template Result<std::string> EncodeList(std::span<const domain::ComputeAttachment>);
extern template Result<> DecodeListInto(std::string_view, std::vector<domain::ComputeVM>&, size_t);
extern template Result<> DecodeListInto(std::string_view, std::vector<domain::ComputeAttachment>&,
                                        size_t);
extern template Result<> EncodeListInto(std::span<const domain::ComputeVM>, std::string&);
extern template Result<> EncodeListInto(std::span<const domain::ComputeAttachment>, std::string&);

}  // namespace compute::wire
