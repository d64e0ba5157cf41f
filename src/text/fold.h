// Letter case in keys and header names: ASCII letters in any case.
#pragma once

#include <string_view>

namespace compute::text {

// c with an ASCII capital made small; every other byte as it is.
constexpr char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are the same bytes up to the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Whether key spells name (ASCII) up to letter case, as Unicode simple case
// folding has it: besides the ASCII pairs, U+017F (long s) folds to 's' and
// U+212A (Kelvin sign) to 'k', the only other characters whose folding reaches
// an ASCII letter.
bool EqualFoldToASCII(std::string_view key, std::string_view name);

}  // namespace compute::text
