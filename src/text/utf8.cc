/*
 * Decodes, checks, cuts and encodes UTF-8. The reading functions all step through DecodeUTF8,
 * which leaves the judgement of what is well-formed to SequenceLength.
 */
#include "text/utf8.h"

namespace compute::text {

char32_t DecodeUTF8(std::string_view text, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(text[i]);
  len = 1;
  if (b < 0x80) return b;
  const char* p = text.data() + i;
  const int n = SequenceLength(p, text.data() + text.size());
  // len stays 1 here, even if more bytes of the sequence fitted, so callers always move forward.
  if (n < 0) return kInvalidUTF8;
  // The lead byte keeps 5, 4 or 3 bits of the code point; the others 6 each.
  char32_t cp = b & (0x7F >> n);
  // For E2 82 AC, n is 3: the lead gives 2, then 0x82, then 0x20AC.
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
  len = static_cast<size_t>(n);
  return cp;
}

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    if (DecodeUTF8(text, i, len) == kInvalidUTF8) return false;
  }
  return true;
}

size_t CharBoundaryAtMost(std::string_view text, size_t maxBytes) {
  size_t cut = 0;
  for (size_t len = 1; cut < text.size(); cut += len) {
    DecodeUTF8(text, cut, len);
    // With "a" and a three-byte character, a limit of 3 stops at 1, since 1 + 3 is over it.
    if (cut + len > maxBytes) break;
  }
  return cut;
}

bool AppendUTF8(std::string& out, char32_t c) {
  // Refused before the first append, so out is unchanged on false.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return true;
}

}  // namespace compute::text
