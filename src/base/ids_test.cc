/*
 * Tests the ID rule on accepted and refused names and checks the exact text of both errors.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

namespace compute::base {
namespace {

TEST(CheckID, AcceptsOnlyAsciiLettersDigitsDashUnderscore) {
  struct Case {
    std::string_view id = {};
    bool ok = false;
  };
  const Case cases[] = {
      {"vm-01_A", true},
      {"a", true},
      {"0", true},
      {"", false},
      {"a/b", false},
      {"..", false},
      {".", false},
      {"a b", false},
      {"a.b", false},
      {"a\nb", false},
      {"caf\xc3\xa9", false},
      {std::string_view("a\0b", 3), false},
      {"-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(CheckID(c.id).has_value(), c.ok);
  }
  // Quote puts the offending ID in quotation marks.
  EXPECT_EQ(CheckID("a/../b").error().message(),
            "invalid id \"a/../b\": only ASCII letters, digits, '-' and '_' are allowed");
  EXPECT_EQ(CheckID("").error().message(), "invalid id \"\": must not be empty");
}

}  // namespace
}  // namespace compute::base
