/*
 * Tests the UTF-8 functions from the bottom up: the length of one sequence, its decoding, then the
 * whole-text check and the cut that build on decoding, and last the encoder. The tables sit on the
 * edges of each range, such as the first and last code point of a length, where a wrong bound
 * would show.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace compute::text {
namespace {

// A negative length counts the bytes that fitted: E2 82 x gives -2 because x breaks it at the
// third byte, while E0 80 gives -1 because the second byte is already below A0.
TEST(SequenceLength, GivesTheLengthOrMinusTheMaximalSubpart) {
  struct Case {
    std::string_view bytes = {};
    int length = 0;
  };
  const Case cases[] = {
      {"\xC3\xA9", 2},          {"\xE2\x82\xAC", 3},   {"\xF0\x9F\x98\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},  {"\x80", -1},          {"\xC0\x80", -1},
      {"\xC1\xBF", -1},         {"\xF5\x80\x80", -1},  {"\xFF", -1},
      {"\xE0\x80\x80", -1},     {"\xED\xA0\x80", -1},  {"\xF0\x80\x80\x80", -1},
      {"\xF4\x90\x80\x80", -1}, {"\xE2\x82", -2},      {"\xE2\x82x", -2},
      {"\xF0\x9F\x98", -3},     {"\xF0\x9F\x98x", -3}, {"\xC3", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(SequenceLength(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.length);
  }
}

// E2 82 separates this from SequenceLength: two bytes fitted there, yet the length here is 1.
TEST(DecodeUTF8, GivesTheCodePointOrInvalidWithLengthOne) {
  struct Case {
    std::string_view bytes = {};
    char32_t cp = 0;
    size_t len = 0;
  };
  const Case cases[] = {
      {std::string_view("\0", 1), 0, 1},
      {"A", 'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xED\xA0\x80", kInvalidUTF8, 1},
      {"\xE2\x82", kInvalidUTF8, 1},
      {"\xC0\xAF", kInvalidUTF8, 1},
      {"\xBF", kInvalidUTF8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    // Starts at 0, a length that no case expects, so a len left unset would fail.
    size_t len = 0;
    EXPECT_EQ(DecodeUTF8(c.bytes, 0, len), c.cp);
    EXPECT_EQ(len, c.len);
  }
}

TEST(ValidUTF8, TakesEveryCharacterNULIncludedAndNothingIllFormed) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8(std::string_view("a\0b", 3)));
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("caf\xC3"));
  EXPECT_FALSE(ValidUTF8("\xED\xBF\xBF"));  // a low surrogate
  EXPECT_FALSE(ValidUTF8("a\xFE"));
}

TEST(CharBoundaryAtMost, CutsBeforeACharacterThatWouldNotFit) {
  EXPECT_EQ(CharBoundaryAtMost("abc", 5), 3u);
  EXPECT_EQ(CharBoundaryAtMost("abc", 2), 2u);
  EXPECT_EQ(CharBoundaryAtMost("a\xE2\x82\xAC", 3), 1u);
  EXPECT_EQ(CharBoundaryAtMost("a\xE2\x82\xAC", 4), 4u);
  // The stray bytes are cut one by one, so the limit of 2 falls between them.
  EXPECT_EQ(CharBoundaryAtMost("a\xFF\xFF", 2), 2u);  // a stray byte counts as one
}

TEST(AppendUTF8, EncodesEveryScalarValueAndRefusesTheRest) {
  struct Case {
    char32_t cp = 0;
    std::string_view bytes = {};
    // True unless a case says otherwise; the refused ones give false and no bytes.
    bool ok = true;
  };
  const Case cases[] = {
      {0, std::string_view("\0", 1)},
      {'A', "A"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "", false},
      {0xDFFF, "", false},
      {0x110000, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    // The text already present must survive: a refused code point leaves just "x", the others add
    // their bytes after it.
    std::string out = "x";
    EXPECT_EQ(AppendUTF8(out, c.cp), c.ok);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
  }
}

}  // namespace
}  // namespace compute::text
