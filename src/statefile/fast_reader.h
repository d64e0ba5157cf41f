// A quick reader for the state files exactly as MarshalList writes them, in
// front of the libyaml reader that serves every other text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "domain/shape.h"

namespace compute::statefile {

// The records of text when text is, byte for byte, what MarshalList writes for
// them: "[]\n", or every record's every key in its table's order at the
// writer's columns, each value in the form the writer gives it. Anything else
// (comments, other quoting or escapes, flow style, tags, anchors, tabs, CR,
// a BOM, keys out of order, unknown or missing keys, a file cut short inside
// a line) gives nullopt, never an error: the full reader then reads the text.
// Defined for ComputeVM and ComputeAttachment.
template <domain::Shaped R>
std::optional<std::vector<R>> ReadWrittenList(std::string_view text);

extern template std::optional<std::vector<domain::ComputeVM>> ReadWrittenList(std::string_view);
extern template std::optional<std::vector<domain::ComputeAttachment>> ReadWrittenList(
    std::string_view);

}  // namespace compute::statefile
