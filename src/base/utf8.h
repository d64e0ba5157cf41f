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

// The longest prefix of text of at most maxBytes that splits no character (a
// byte that is no UTF-8 counts as one character): its length.
size_t CharBoundaryAtMost(std::string_view text, size_t maxBytes);

// Whether the whole text is UTF-8.
bool ValidUTF8(std::string_view text);

}  // namespace compute::base
