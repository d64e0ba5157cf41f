// UTF-8 as every codec and log line reads and writes it: one table of what is
// well-formed, with two ways of stepping over what is not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace compute::text {

// What DecodeUTF8 gives for a byte sequence that is not UTF-8.
inline constexpr char32_t kInvalidUTF8 = 0xFFFFFFFF;

// U+FFFD, which writers put in place of an ill-formed sequence.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at p (whose first byte is 0x80
// or above, p < end), or minus the number of bytes that began an ill-formed
// one: a lead byte that leads nothing counts 1; otherwise the lead and the
// continuation bytes that fit, the byte that broke the sequence not among them
// (the maximal subpart, which a writer replaces by one U+FFFD). Overlong forms,
// surrogates and code points above U+10FFFF are ill-formed.
inline int SequenceLength(const char* p, const char* end) {
  const auto b = static_cast<unsigned char>(*p);
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;   // overlong
    if (b == 0xED) high = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;   // overlong
    if (b == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    if (end - p <= k) return -k;
    const auto c = static_cast<unsigned char>(p[k]);
    if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return -k;
  }
  return length;
}

// The code point at text[i] (i < text.size()), its length in bytes in len.
// A sequence that SequenceLength finds ill-formed gives kInvalidUTF8 with len
// 1: quoting shows each of its bytes on its own. NUL is a character.
char32_t DecodeUTF8(std::string_view text, size_t i, size_t& len);

// Whether the whole text is UTF-8 (NUL and other controls included).
bool ValidUTF8(std::string_view text);

// The longest prefix of text of at most maxBytes that splits no character (a
// byte that is no UTF-8 counts as one character): its length.
size_t CharBoundaryAtMost(std::string_view text, size_t maxBytes);

// Appends the UTF-8 form of the code point c; false (and nothing appended) for
// a surrogate or a value above U+10FFFF, which have none.
bool AppendUTF8(std::string& out, char32_t c);

}  // namespace compute::text
