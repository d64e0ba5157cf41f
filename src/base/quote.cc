/*
 * Renders text for logs and error messages, either escaped in double quotes or cut to a length.
 * Quote and NeedsQuoting both walk the text one decoded character at a time and share isPrint, so
 * a character that one would escape as unprintable makes the other ask for quotes. Excerpt only
 * shortens and escapes nothing.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include <cstdint>

#include "text/utf8.h"

namespace compute::base {
namespace {

// Printable: graphic characters and the ASCII space. Controls, the other
// space separators, format characters, private-use and non-characters are not.
bool isPrint(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  // The mask matches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if (c >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = text::DecodeUTF8(text, i, len);
    // Tested before the other cases, as c is no character here. Only one byte is written, so this
    // relies on len being 1 for invalid input.
    if (c == text::kInvalidUTF8) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out.append(text.substr(i, len));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
          } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = text::DecodeUTF8(text, i, len);
    // Space and '=' are printable but still ask for quotes; a backslash alone does not.
    if (c == text::kInvalidUTF8 || c == ' ' || c == '=' || c == '"' || !isPrint(c)) return true;
    i += len;
  }
  return false;
}

std::string Excerpt(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  const size_t cut = text::CharBoundaryAtMost(text, maxBytes);
  // The limit covers the kept text, not the suffix: "abcéd" with maxBytes 4 keeps "abc", as é
  // fills bytes 4 and 5, and reports 6 bytes.
  return fmt::format("{}\u2026 ({} bytes in all)", text.substr(0, cut), text.size());
}

}  // namespace compute::base
