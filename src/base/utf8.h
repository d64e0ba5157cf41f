// UTF-8 decoding shared by the log quoting and the state-file writer.
#pragma once

#include <cstddef>
#include <string_view>

namespace compute::base {

// What DecodeUTF8 gives for a byte sequence that is not UTF-8.
inline constexpr char32_t kInvalidUTF8 = 0xFFFFFFFF;

// The code point at text[i] (i < text.size()), its length in bytes in len.
// A malformed, truncated, overlong or surrogate sequence gives kInvalidUTF8
// with len 1.
char32_t DecodeUTF8(std::string_view text, size_t i, size_t& len);

// Whether the whole text is UTF-8.
bool ValidUTF8(std::string_view text);

}  // namespace compute::base
