// The state files' YAML, written by hand: no library gives their exact
// columns and quoting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "domain/shape.h"

namespace compute::statefile {

// The whole file for a list: "[]\n" when empty, otherwise one block sequence
// item per record. Fails only on a text that is not valid UTF-8, which YAML
// cannot hold.
// Defined for ComputeVM and ComputeAttachment.
template <domain::Shaped R>
Result<std::string> MarshalList(const std::vector<R>& records);

extern template Result<std::string> MarshalList(const std::vector<domain::ComputeVM>&);
extern template Result<std::string> MarshalList(const std::vector<domain::ComputeAttachment>&);

// The form the writer gives a text, by the first row of the quoting table
// that fits; readers of the written layout check what they find against it.
enum class TextStyle { kDoubleQuoted, kLiteral, kSingleQuoted, kPlain };
TextStyle StyleOf(std::string_view text);

// How text stands after "key: " for a key at keyColumn, up to and including the
// line break(s) that end the value: plain, '...', "..." or a literal block.
// text must be valid UTF-8.
std::string EncodeText(std::string_view text, int keyColumn);

}  // namespace compute::statefile
