// The bytes both JSON codecs treat alike inside a string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace compute::domain::json_bytes {

// The bytes that end a plain run of a string: the quote, the backslash,
// control characters (escaped when written, refused raw when read) and bytes
// of multi-byte UTF-8 sequences (checked both ways).
inline constexpr std::array<bool, 256> kStop = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// How many bytes from p on (before end) are plain. Looks at eight bytes at a
// time: most texts are plain ASCII throughout.
inline size_t PlainRun(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  const char* start = p;
  while (end - p >= 8) {
    uint64_t x = 0;
    std::memcpy(&x, p, 8);
    // With no high bit set, a byte below 0x20 or equal to the quote or the
    // backslash is the only way for these subtractions to set one.
    if ((x & kHigh) != 0 ||
        (((x - kOnes * 0x20) | ((x ^ (kOnes * '"')) - kOnes) | ((x ^ (kOnes * '\\')) - kOnes)) &
         kHigh) != 0) {
      break;
    }
    p += 8;
  }
  while (p < end && !kStop[static_cast<unsigned char>(*p)]) ++p;
  return static_cast<size_t>(p - start);
}

// The length of the well-formed UTF-8 sequence at p (whose first byte is 0x80
// or above), or minus the number of bytes that began an ill-formed one: a lead
// byte that leads nothing counts 1; otherwise the lead and the continuation
// bytes that fit, the byte that broke the sequence not among them.
inline int Sequence(const char* p, const char* end) {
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

}  // namespace compute::domain::json_bytes
