// JSON strings: the bytes that stand in one as they are, and the escapes for
// the rest. The wire writer and both wire readers share these.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text/hex.h"
#include "text/utf8.h"

namespace compute::text {

// The bytes that end a plain run of a string: the quote, the backslash,
// control characters (escaped when written, refused raw when read) and bytes
// of multi-byte UTF-8 sequences (checked both ways).
inline constexpr std::array<bool, 256> kJSONStringStops = [] {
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
  while (p < end && !kJSONStringStops[static_cast<unsigned char>(*p)]) ++p;
  return static_cast<size_t>(p - start);
}

// What WriteJSONString makes of bytes from 0x80 up.
enum class HighBytes {
  kCheck,  // well-formed UTF-8 as it is, each ill-formed sequence as U+FFFD
  kKeep,   // as they are: for a peer that takes the string as bytes
};

// Writes s to out as a JSON string in quotes (or only what stands between
// them): control characters as \b \t \n \f \r or \u00xx, the quote and the
// backslash escaped, each ill-formed UTF-8 sequence (its maximal subpart) as
// one U+FFFD unless the bytes are kept, everything else as it is. Sink has
// Reserve(n), which makes room for n more bytes, and Put(char) and
// Put(std::string_view), which only write into that room.
template <HighBytes kHigh = HighBytes::kCheck, bool kQuoted = true, typename Sink>
void WriteJSONString(Sink& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  size_t plain = PlainRun(p, end);
  out.Reserve(plain + 2);
  if constexpr (kQuoted) out.Put('"');
  out.Put(std::string_view(p, plain));
  p += plain;
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80 && kHigh == HighBytes::kKeep) {
      out.Reserve(1);
      out.Put(*p++);
    } else if (b >= 0x80) {
      const int n = SequenceLength(p, end);
      out.Reserve(n > 0 ? n : kReplacementCharacter.size());
      if (n > 0) {
        out.Put(std::string_view(p, n));
        p += n;
      } else {
        out.Put(kReplacementCharacter);
        p += -n;  // the byte that broke the sequence starts the next piece
      }
    } else {
      out.Reserve(6);
      switch (b) {
        case '\b':
          out.Put("\\b");
          break;
        case '\t':
          out.Put("\\t");
          break;
        case '\n':
          out.Put("\\n");
          break;
        case '\f':
          out.Put("\\f");
          break;
        case '\r':
          out.Put("\\r");
          break;
        case '"':
          out.Put("\\\"");
          break;
        case '\\':
          out.Put("\\\\");
          break;
        default: {
          const char hex[] = {
              '\\', 'u', '0', '0', kLowerHexDigits[b >> 4], kLowerHexDigits[b & 0xF]};
          out.Put(std::string_view(hex, sizeof hex));
        }
      }
      ++p;
    }
    plain = PlainRun(p, end);
    out.Reserve(plain);
    out.Put(std::string_view(p, plain));
    p += plain;
  }
  if constexpr (kQuoted) {
    out.Reserve(1);
    out.Put('"');
  }
}

// What stands between the quotes of a JSON string holding s, with the bytes
// from 0x80 up as they are.
inline std::string JSONStringBytes(std::string_view s) {
  struct Sink {
    std::string& text;
    void Reserve(size_t n) {
      if (text.capacity() - text.size() < n)
        text.reserve(std::max(text.size() + n, 2 * text.size()));
    }
    void Put(char c) { text.push_back(c); }
    void Put(std::string_view v) { text.append(v); }
  };
  std::string out;
  Sink sink{out};
  WriteJSONString<HighBytes::kKeep, false>(sink, s);
  return out;
}

}  // namespace compute::text
