/*
 * Decodes UTF-8 strictly, one character per call, and builds validation and cutting on that. A
 * failed decode leaves len at 1, so a walk over broken text still moves forward. The index passed
 * in must lie inside the text.
 */
#include "base/utf8.h"

namespace compute::base {

char32_t DecodeUTF8(std::string_view text, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(text[i]);
  len = 1;
  if (b < 0x80) return b;
  size_t n;
  char32_t cp;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return kInvalidUTF8;
  }
  if (i + n > text.size()) return kInvalidUTF8;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return kInvalidUTF8;
    cp = (cp << 6) | (c & 0x3F);
  }
  // min rejects overlong forms: C0 AF decodes to 0x2F, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalidUTF8;
  len = n;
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
    // A character ending exactly at maxBytes stays: "aé" gives 3 for 3, but 1 for 2.
    if (cut + len > maxBytes) break;
  }
  return cut;
}

}  // namespace compute::base
