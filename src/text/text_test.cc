/*
 * Tests the small text helpers: hex digits, case folding, trimming and the writing of JSON
 * strings. The JSON tests run the one writer in both its modes, first through a sink that checks
 * each write against the room reserved, then through JSONStringBytes, which keeps high bytes and
 * leaves out the quotes.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/fold.h"
#include "text/hex.h"
#include "text/json_string.h"
#include "text/trim.h"

namespace compute::text {
namespace {

TEST(HexValue, TakesCapitalsAlwaysAndSmallLettersOnlyWhenAsked) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('A'), 10);
  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('g'), -1);
  EXPECT_EQ(HexValue('F', HexCase::kUpper), 15);
  EXPECT_EQ(HexValue('f', HexCase::kUpper), -1);
}

TEST(ReadHex, ReadsExactlyNDigits) {
  uint32_t v = 0;
  // Only the first four digits count; the text after them is not looked at.
  EXPECT_TRUE(ReadHex("00e9rest", 4, v));
  EXPECT_EQ(v, 0xE9u);
  EXPECT_TRUE(ReadHex("1F", 2, v, HexCase::kUpper));
  EXPECT_EQ(v, 0x1Fu);
  EXPECT_FALSE(ReadHex("1f", 2, v, HexCase::kUpper));
  // Too short, so it fails before v is touched; the next case fails at the x, after v has already
  // taken 0x12.
  EXPECT_FALSE(ReadHex("12", 4, v));
  EXPECT_FALSE(ReadHex("12x4", 4, v));
}

TEST(EqualFoldASCII, FoldsASCIILettersOnly) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-length"));
  EXPECT_TRUE(EqualFoldASCII("ETAG", "ETag"));
  EXPECT_FALSE(EqualFoldASCII("ETag", "ETa"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // differ in the case bit, yet no letters
  // The two cases of an accented e differ in their second byte, which is no ASCII letter.
  EXPECT_FALSE(EqualFoldASCII("\xC3\xA9", "\xC3\x89"));
}

TEST(EqualFoldToASCII, AlsoFoldsLongSAndKelvinSign) {
  EXPECT_TRUE(EqualFoldToASCII("OWNERID", "ownerId"));
  EXPECT_TRUE(EqualFoldToASCII("\xC5\xBFpec", "spec"));      // U+017F
  EXPECT_TRUE(EqualFoldToASCII("dis\xE2\x84\xAA", "disk"));  // U+212A
  EXPECT_FALSE(EqualFoldToASCII("\xC5\xBFpec", "kpec"));
  EXPECT_FALSE(EqualFoldToASCII("spec!", "spec"));
  EXPECT_FALSE(EqualFoldToASCII("spe", "spec"));
}

TEST(Trim, CutsTheGivenBytesAtEachEnd) {
  EXPECT_EQ(Trim(" \t\n\v\f\rword  words\r\n"), "word  words");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim(" \t\"x\" \t\r\n", " \t", " \t\r\n"), "\"x\"");
  // The leading set has no line break, so the first CR LF stays while the last one is cut.
  EXPECT_EQ(Trim("\r\nvalue\r\n", " \t", " \t\r\n"), "\r\nvalue");
  EXPECT_EQ(Trim("\r\n", " \t", " \t\r\n"), "");
}

// Collects what WriteJSONString writes, checking that it only writes into
// room asked for.
struct StringSink {
  std::string out;
  size_t room = 0;
  // Sets the room instead of adding to it: what an earlier call left unused does not count.
  void Reserve(size_t n) { room = n; }
  void Put(char c) { Put(std::string_view(&c, 1)); }
  void Put(std::string_view s) {
    // A failed assertion returns from Put at once, so the piece is also missing from out.
    ASSERT_LE(s.size(), room);
    room -= s.size();
    out += s;
  }
};

TEST(WriteJSONString, EscapesControlsQuotesAndReplacesIllFormedUTF8) {
  struct Case {
    std::string_view in = {};
    std::string_view json = {};
  };
  // The case with a NUL passes its length, since a view made from the bare literal would end
  // there.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text that is longer than eight bytes",
       R"("plain text that is longer than eight bytes")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\xE2\x82z", "\"a\xEF\xBF\xBDz\""},          // one U+FFFD for the cut sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // one for each byte that leads nothing
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
  };
  for (const Case& c : cases) {
    // Names the case in a failure, with its control bytes in readable form.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    StringSink sink;
    WriteJSONString(sink, c.in);
    EXPECT_EQ(sink.out, c.json);
  }
}

TEST(JSONStringBytes, EscapesTheSameAndKeepsHighBytesWithoutQuotes) {
  // For a command line that QEMU's monitor takes as bytes.
  EXPECT_EQ(JSONStringBytes("a\"b\\c"), R"(a\"b\\c)");
  // 0x7F comes out as it is: only controls below 0x20 are escaped.
  EXPECT_EQ(JSONStringBytes(std::string_view("\b\t\n\f\r\0\x1f\x7f", 8)),
            "\\b\\t\\n\\f\\r\\u0000\\u001f\x7f");
  // The cut sequence and the stray bytes, which the checking mode would replace, pass through
  // unchanged.
  EXPECT_EQ(JSONStringBytes("caf\xC3\xA9 \xE2\x82z \xC0\xAF"), "caf\xC3\xA9 \xE2\x82z \xC0\xAF");
  EXPECT_EQ(JSONStringBytes(""), "");
}

}  // namespace
}  // namespace compute::text
