/*
 * Compares texts up to letter case, walking both at once and stopping at the first mismatch.
 */
#include "text/fold.h"

namespace compute::text {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool EqualFoldToASCII(std::string_view key, std::string_view name) {
  // i never passes key.size(), so the substr calls below cannot throw when key runs out before
  // name.
  size_t i = 0;
  for (char c : name) {
    const char want = LowerASCII(c);
    if (i < key.size() && LowerASCII(key[i]) == want) {
      i += 1;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

}  // namespace compute::text
