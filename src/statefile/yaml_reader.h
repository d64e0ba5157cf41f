// Decoding the state files' records, on the shared streaming YAML reader.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "domain/shape.h"

namespace compute::statefile {

// The records of the file's first document; later documents are ignored.
// Keys match exactly, unknown keys (and what they hold) are skipped, null makes
// an optional field absent and leaves any other field at its zero value, and
// a document that is empty or null gives an empty list. A repeated key, a value
// of the wrong kind (quoted or non-integer text where an integer belongs, a
// mapping where the list belongs), an alias or a syntax error fails the whole
// text with an error naming the line and column.
// Defined for ComputeVM and ComputeAttachment.
template <domain::Shaped R>
Result<std::vector<R>> UnmarshalList(std::string_view text);

extern template Result<std::vector<domain::ComputeVM>> UnmarshalList(std::string_view);
extern template Result<std::vector<domain::ComputeAttachment>> UnmarshalList(std::string_view);

// Which reader gave UnmarshalList's result: the quick one for the writer's own
// layout (ReadWrittenList), or libyaml's for everything else.
enum class ReadPath { kWrittenLayout, kFull };

// The libyaml reader alone, for the tests and the fuzzer that hold the two
// readers equal.
template <domain::Shaped R>
Result<std::vector<R>> UnmarshalListFull(std::string_view text);

extern template Result<std::vector<domain::ComputeVM>> UnmarshalListFull(std::string_view);
extern template Result<std::vector<domain::ComputeAttachment>> UnmarshalListFull(std::string_view);

// UnmarshalList, also saying in path which reader read the text.
template <domain::Shaped R>
Result<std::vector<R>> UnmarshalList(std::string_view text, ReadPath& path);

extern template Result<std::vector<domain::ComputeVM>> UnmarshalList(std::string_view, ReadPath&);
extern template Result<std::vector<domain::ComputeAttachment>> UnmarshalList(std::string_view,
                                                                             ReadPath&);

}  // namespace compute::statefile
