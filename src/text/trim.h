// Cutting white space off the ends of a text.
#pragma once

#include <string_view>

namespace compute::text {

// The white space of program output and configuration: space, \t \n \v \f \r.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// text without the bytes of leading at its start and of trailing at its end.
constexpr std::string_view Trim(std::string_view text, std::string_view leading,
                                std::string_view trailing) {
  const size_t first = text.find_first_not_of(leading);
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  const size_t last = text.find_last_not_of(trailing);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

// text without white space (kSpace) at either end.
constexpr std::string_view Trim(std::string_view text) { return Trim(text, kSpace, kSpace); }

}  // namespace compute::text
