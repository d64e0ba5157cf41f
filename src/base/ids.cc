/*
 * Checks an ID byte by byte and fails at the first one outside the accepted set.
 */
#include "base/ids.h"

#include "base/quote.h"

namespace compute::base {

Result<> CheckID(std::string_view id) {
  if (id.empty()) return Fail("invalid id \"\": must not be empty");
  for (char c : id) {
    // Explicit ranges do not depend on the locale.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) {
      return Fail("invalid id {}: only ASCII letters, digits, '-' and '_' are allowed", Quote(id));
    }
  }
  return {};
}

}  // namespace compute::base
