// Hexadecimal digits as the codecs write and read them in escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace compute::text {

// The digits by value, as the JSON writer spells them.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Which letters a reader takes: JSON takes either case; the state files'
// reader only the capitals their writer uses.
enum class HexCase { kAny, kUpper };

// The value of the hex digit c, or -1.
constexpr int HexValue(char c, HexCase letters = HexCase::kAny) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (letters == HexCase::kAny && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of the first n digits of s (n at most 8), into out; false when s
// is shorter or one of them is no digit.
constexpr bool ReadHex(std::string_view s, size_t n, uint32_t& out,
                       HexCase letters = HexCase::kAny) {
  if (s.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = HexValue(s[i], letters);
    if (d < 0) return false;
    out = out * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

}  // namespace compute::text
