/*
 * Exercises the YAML readers from the outside, mostly by feeding short texts through readFlat,
 * which decodes them into a Flat record, or errorOf, which reduces the outcome to its message. The
 * tables compare whole messages in most cases, so positions, paths and libyaml's own wording are
 * part of what is pinned down. Two tests step around that helper: one binds its own fields to
 * watch what Done returns, the other drives Events directly to see the raw order of events.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace compute::base::yaml {
namespace {

// A flat record to read top-level keys into.
struct Flat {
  // text and port are optional while name and count are plain, so that both overloads of ReadText
  // and ReadInt are reached through Fields.
  std::optional<std::string> text = {};
  std::string name = {};
  std::optional<int64_t> port = {};
  int64_t count = 0;
  std::string inner = {};
  // Comparing whole records shows a stray write to any field, not just a wrong value in the
  // expected one.
  bool operator==(const Flat&) const = default;
};

// Reads text as one mapping of Flat's keys; "nested" holds a mapping with "inner".
Result<Flat> readFlat(std::string_view text) {
  Flat f;
  Result<> r = ReadFirstDocument(text, [&](Events& ev) {
    // "document" is the path shown when the root itself has the wrong kind; top-level keys get an
    // empty prefix and so appear by bare name.
    return ReadStruct(ev, "document", [&](std::string_view key) {
      // A key that matches no link makes Done return false, and ReadMapping then skips its value.
      // That is how the tests below reach the skipping code with keys such as "other" and "extra".
      return Fields(ev, "", key)
          .Field("text", f.text)
          .Field("name", f.name)
          .Field("port", f.port)
          .Field("count", f.count)
          .Struct("nested",
                  [&](std::string_view k) {
                    // The prefix ends in a dot because Fields joins prefix and name as they are,
                    // giving "nested.inner".
                    return Fields(ev, "nested.", k).Field("inner", f.inner).Done();
                  })
          .Done();
    });
  });
  if (!r) return std::unexpected(r.error());
  return f;
}

// Success becomes the fixed text "no error", so one table can mix inputs that pass with inputs
// that fail.
std::string errorOf(std::string_view text) {
  Result<Flat> r = readFlat(text);
  return r ? std::string("no error") : r.error().message();
}

TEST(ReadFirstDocument, TextWithoutADocumentDoesNotCallTheReader) {
  for (std::string_view text : {"", "\n", "  \n\n", "# only a comment\n"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    bool called = false;
    Result<> r = ReadFirstDocument(text, [&](Events&) -> Result<> {
      called = true;
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(called);
  }
}

TEST(ReadFirstDocument, AnEmptyDocumentIsANullRoot) {
  // A bare "---" opens a document with nothing in it, which libyaml reports as an empty plain
  // scalar; that counts as null just as the written words do.
  for (std::string_view text : {"---\n", "--- ~\n...\n", "null"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    bool null = false;
    Result<> r = ReadFirstDocument(text, [&](Events& ev) -> Result<> {
      null = ev.type() == EventType::kScalar && ev.null();
      // Returning without moving is right for a scalar root, whose first event is also its last.
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(null);
  }
}

TEST(ReadFirstDocument, ReadsOnlyTheFirstDocumentButNotJunkAfterItsRoot) {
  struct Case {
    std::string_view text = {};
    std::string want = {};  // the name read, or the error
  };
  // In the first three, the one event read past the document end is the start of the second
  // document, so its broken content is not reached. In the last two that event is a stray bracket:
  // {name: first} fills columns 1 to 13, which puts the extra brace at column 14.
  const Case cases[] = {
      {"name: first\n---\nname: second\n", "first"},
      {"name: first\n...\n--- {[: broken\n", "first"},
      {"--- {name: first}\n--- [unclosed\n", "first"},
      {"{name: first}}\n", "line 1 column 14: did not find expected <document start>"},
      {"{name: first}\n]\n", "line 2 column 1: did not find expected <document start>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Result<Flat> r = readFlat(c.text);
    EXPECT_EQ(r ? r->name : r.error().message(), c.want);
  }
}

TEST(ReadFirstDocument, ReaderErrorsPassThroughUnchanged) {
  // The reader leaves the mapping unread, which is fine when it fails: ReadFirstDocument returns
  // the error without asking for another event.
  Result<> r = ReadFirstDocument("a: 1\n", [](Events& ev) { return Result<>(ev.Failure("mine")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "line 1 column 1: mine");
}

TEST(Events, SyntaxErrorsNameTheirPosition) {
  struct Case {
    std::string_view text = {};
    std::string_view err = {};
  };
  // Lines and columns count from 1, bytes from 0. In "text: b: c" the second colon is the eighth
  // character, hence column 8, while the bad byte after "text: " is byte 6. In the last case the
  // broken sequence starts at byte 7, but the error names byte 8, the "(" (#28) found where a
  // continuation byte was due.
  const Case cases[] = {
      {"other: [1, 2\n",
       "line 2 column 1: did not find expected ',' or ']' (while parsing a flow sequence at line "
       "1 column 8)"},
      {"nested:\n    inner: a\n   name: b\n",
       "line 3 column 4: did not find expected key (while parsing a block mapping at line 1 "
       "column 1)"},
      {"text: \"abc\n",
       "line 2 column 1: found unexpected end of stream (while scanning a quoted scalar at line 1 "
       "column 7)"},
      {"text: b: c\n", "line 1 column 8: mapping values are not allowed in this context"},
      {"text: \"\\q\"\n",
       "line 1 column 8: found unknown escape character (while parsing a quoted scalar at line 1 "
       "column 7)"},
      {"nested:\n\tinner: b\n",
       "line 2 column 1: found character that cannot start any token (while scanning for the "
       "next token at line 2 column 1)"},
      {"text: \xff\n", "byte 6: invalid leading UTF-8 octet #FF"},
      {"text: a\xc3(\n", "byte 8: invalid trailing UTF-8 octet #28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(errorOf(c.text), c.err);
  }
}

TEST(ReadMapping, RepeatedKeysFailWhereverTheyAre) {
  struct Case {
    std::string_view name = {};
    std::string_view text = {};
    std::string_view err = {};
  };
  // The first four repeats are caught by the set of ReadMapping, the last two by the sets skipNode
  // keeps for mappings it passes over. The subtree case also checks that a mapping inside a list
  // has its own set, and that the position is that of the second z, at column 26.
  const Case cases[] = {
      {"known key", "name: a\nname: b\n", "line 2 column 1: mapping key \"name\" already defined"},
      {"unknown key", "other: 1\nother: 1\n",
       "line 2 column 1: mapping key \"other\" already defined"},
      {"in another style", "name: a\n'name': b\n",
       "line 2 column 1: mapping key \"name\" already defined"},
      {"in a nested mapping", "nested:\n  inner: a\n  inner: a\n",
       "line 3 column 3: mapping key \"inner\" already defined"},
      {"deep in a skipped subtree", "name: a\nextra: {x: 1, y: [{z: 1, z: 2}]}\n",
       "line 2 column 26: mapping key \"z\" already defined"},
      {"in a skipped complex key", "? {k: 1, k: 2}\n: v\n",
       "line 1 column 10: mapping key \"k\" already defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.text), c.err);
  }
}

TEST(ReadMapping, SameKeyInDifferentMappingsAndUnknownSubtreesAreFine) {
  // The key "name" turns up at several levels, in a skipped subtree, as part of a complex key's
  // value and inside "nested". None of these may clash with the top-level one or write to its
  // field; "Name" is simply another, unknown key.
  Result<Flat> r = readFlat(
      "extra: {name: x, list: [{name: y}, {name: z}], deeper: {a: {a: {a: 1}}}}\n"
      "? [complex, key]\n"
      ": {name: w}\n"
      "Name: wrong case\n"
      "nested: {inner: in, name: n}\n"
      "name: top\n");
  ASSERT_TRUE(r) << r.error().message();
  // The fields left out keep their defaults, so the comparison also proves that nothing skipped
  // was stored.
  EXPECT_EQ(*r, (Flat{.name = "top", .inner = "in"}));
}

// n copies of piece.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Events, NestingIsBoundedWhereverItIs) {
  // The document's mapping is the first level, so "other" may hold 63 more.
  constexpr size_t kBelow = kMaxNesting - 1;
  // Brackets within a scalar or comment open no list, so even a thousand of them must not count
  // towards the limit.
  const std::string brackets(1000, '[');
  struct Case {
    std::string name = {};
    std::string text = {};
    std::string err = {};  // empty: reads fine
  };
  const Case cases[] = {
      {"flow lists at the limit", "other: " + repeat("[", kBelow) + repeat("]", kBelow) + "\n"},
      {"flow lists over the limit",
       "other: " + repeat("[", kBelow + 1) + repeat("]", kBelow + 1) + "\n",
       "line 1 column 71: nesting deeper than 64 levels"},
      {"flow mappings at the limit",
       "other: " + repeat("{a: ", kBelow) + repeat("}", kBelow) + "\n"},
      {"flow mappings over the limit",
       "other: " + repeat("{a: ", kBelow + 1) + repeat("}", kBelow + 1) + "\n",
       "line 1 column 260: nesting deeper than 64 levels"},
      {"block lists at the limit", "other:\n" + repeat("- ", kBelow) + "x\nname: after\n"},
      {"block lists over the limit", "other:\n" + repeat("- ", kBelow + 1) + "x\n",
       "line 2 column 127: nesting deeper than 64 levels"},
      {"levels closed again do not add up",
       "other: [" + repeat(repeat("[", kBelow - 1) + repeat("]", kBelow - 1) + ", ", 3) + "x]\n"},
      {"unclosed and far too deep: the limit comes first", "other: " + std::string(100000, '['),
       "line 1 column 71: nesting deeper than 64 levels"},
      {"inside double quotes", "text: \"" + brackets + "{{{\"\n"},
      {"inside single quotes", "text: '" + brackets + "{{{'\n"},
      {"inside plain text", "text: x" + brackets + "\n"},
      {"inside a literal block", "text: |\n  " + brackets + "\n  " + brackets + "\n"},
      {"inside a comment", "text: x # " + brackets + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.text), c.err.empty() ? "no error" : c.err);
  }
}

TEST(ReadMapping, SkipsNestingAtTheLimitAndRefusesDeeperAnyway) {
  // A million levels of block lists: refused at the limit, without walking
  // them all, so no depth can exhaust a stack or the time of a pass.
  std::string text = "other:\n" + repeat("- ", 1'000'000) + "{k: 1, k2: [2]}\nname: after\n";
  // The same column as for 64 block lists: the error depends on where the limit is crossed, not on
  // how much follows.
  EXPECT_EQ(errorOf(text), "line 2 column 127: nesting deeper than 64 levels");
  // At the limit an unknown subtree is skipped whole, its end included.
  text = "other:\n" + repeat("- ", kMaxNesting - 3) + "{k: 1, k2: [2]}\nname: after\n";
  // The root mapping, 61 block lists, the flow mapping and the list in it make 1 + 61 + 1 + 1 = 64
  // levels, exactly the limit.
  Result<Flat> r = readFlat(text);
  ASSERT_TRUE(r) << r.error().message();
  // Reading the key behind the subtree shows that skipNode stopped on its last event, neither
  // short of it nor past it.
  EXPECT_EQ(r->name, "after");
}

TEST(Events, AliasesFailWherever) {
  struct Case {
    std::string_view name = {};
    std::string_view text = {};
    std::string_view err = {};
  };
  // The anchors themselves are accepted; the error comes at the alias. It is raised in Next, so it
  // does not matter whether a field, skipNode or the key loop asked for the event. For the root it
  // comes before the reader is called.
  const Case cases[] = {
      {"as a known value", "text: &a x\nname: *a\n", "line 2 column 7: aliases are not supported"},
      {"in a skipped subtree", "text: &a x\nextra: [1, {b: *a}]\n",
       "line 2 column 16: aliases are not supported"},
      {"as a key", "text: &a name\n*a : y\n", "line 2 column 1: aliases are not supported"},
      {"as a mapping", "nested: &m {inner: x}\nother: *m\n",
       "line 2 column 8: aliases are not supported"},
      {"as the root", "--- *a\n", "line 1 column 5: aliases are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.text), c.err);
  }
}

TEST(ReadInt, CoreSchemaIntegersWithin64Bits) {
  struct Case {
    std::string_view literal = {};
    std::optional<int64_t> want = {};  // nullopt: the literal is rejected
  };
  // A leading zero does not mean octal, so "010" is 10. The tag decides for quoted numbers: !!int
  // "13" is read, a bare "12" in quotes is not. Signs combine with neither a prefix nor another
  // sign, prefixes are lower case, and the digits must run to the end of the text, which rules out
  // "0o19", "1_000" and "1.5".
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1500", 1500},
      {"+7", 7},
      {"-7", -7},
      {"010", 10},
      {"0x1F", 31},
      {"0xff", 255},
      {"0o17", 15},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"!!int 12", 12},
      {"!!int \"13\"", 13},
      {"'12'", std::nullopt},
      {"\"12\"", std::nullopt},
      {"!!str 12", std::nullopt},
      {"!custom 12", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {"!!int \"+\"", std::nullopt},
      {"!!int \"-\"", std::nullopt},
      {"!!int +-5", std::nullopt},
      {"0x", std::nullopt},
      {"0o", std::nullopt},
      {"0x-1F", std::nullopt},
      {"0x+1F", std::nullopt},
      {"-0x1F", std::nullopt},
      {"+0x1F", std::nullopt},
      {"0X1F", std::nullopt},
      {"0o19", std::nullopt},
      {"0b101", std::nullopt},
      {"1_000", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {".inf", std::nullopt},
      {"12a", std::nullopt},
      {"ten", std::nullopt},
      {"1:20", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Result<Flat> r = readFlat(fmt::format("port: {}\n", c.literal));
    // An assertion, because the branches below read either the value or the error, and the wrong
    // one would not be there.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(r->port, c.want);
    } else {
      // Matching this part of the message also shows that the literal was refused as text and not
      // as out of range.
      EXPECT_NE(r.error().message().find("port: expected an integer, found text"),
                std::string::npos)
          << r.error().message();
    }
  }
}

TEST(ReadInt, ErrorsNameThePathAndTheText) {
  struct Case {
    std::string_view text = {};
    std::string_view err = {};
  };
  // Each value starts at column 8, after "count: ". The three numbers lie one step beyond the
  // 64-bit range: 0x8000000000000000 is 2^63, one more than INT64_MAX. The message repeats them as
  // written, not converted.
  const Case cases[] = {
      {"count: '12'\n", "line 1 column 8: count: expected an integer, found text \"12\""},
      {"count: 9223372036854775808\n",
       "line 1 column 8: count: integer 9223372036854775808 out of range"},
      {"count: -9223372036854775809\n",
       "line 1 column 8: count: integer -9223372036854775809 out of range"},
      {"count: 0x8000000000000000\n",
       "line 1 column 8: count: integer 0x8000000000000000 out of range"},
      {"count: [1]\n", "line 1 column 8: count: expected an integer, found a list"},
      {"count: {a: 1}\n", "line 1 column 8: count: expected an integer, found a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorOf(c.text), c.err);
  }
}

TEST(ReadInt, NullMakesItAbsentOrZero) {
  // The last entry is null by its tag alone; its text, 5, would otherwise be a valid integer.
  for (std::string_view null : {"", "~", "null", "Null", "NULL", "!!null 5"}) {
    SCOPED_TRACE(null);
    Result<Flat> r = readFlat(fmt::format("port: {}\ncount: {}\n", null, null));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->port, std::nullopt);
    EXPECT_EQ(r->count, 0);
  }
  Result<Flat> r = readFlat("port: 0\ncount: nULL\n");
  ASSERT_FALSE(r);  // only the null words count, and nULL is none
  EXPECT_EQ(r.error().message(),
            "line 2 column 8: count: expected an integer, found text \"nULL\"");
}

TEST(ReadText, TakesAnyScalarAsWrittenAndNullAsAbsent) {
  struct Case {
    std::string_view literal = {};
    std::optional<std::string> want = {};
  };
  // Quotes or a !!str tag keep the null words as text, and "!!int 0x1F" stays "0x1F" because
  // ReadText does not interpret tags other than null.
  const Case cases[] = {
      {"plain", "plain"},     {"123", "123"},
      {"true", "true"},       {"''", ""},
      {"\"\"", ""},           {"'null'", "null"},
      {"\"~\"", "~"},         {"!!str null", "null"},
      {"!!int 0x1F", "0x1F"}, {"nULL", "nULL"},
      {"~", std::nullopt},    {"", std::nullopt},
      {"Null", std::nullopt}, {"!!null x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    // The same literal goes to both fields, to compare the optional and the plain overload on
    // equal input.
    Result<Flat> r = readFlat(fmt::format("text: {}\nname: {}\n", c.literal, c.literal));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, c.want);
    // A plain string cannot tell null from an empty text; both end up as "".
    EXPECT_EQ(r->name, c.want.value_or(""));
  }
  EXPECT_EQ(errorOf("name: [a]\n"), "line 1 column 7: name: expected a text, found a list");
  EXPECT_EQ(errorOf("text: {a: b}\n"), "line 1 column 7: text: expected a text, found a mapping");
}

TEST(ReadStruct, NullIsEmptyAndOtherKindsFail) {
  // The first two are null scalars, which ReadStruct accepts without reading further; the third is
  // a real mapping that ends at once.
  for (std::string_view text : {"nested:\n", "nested: ~\n", "nested: {}\n"}) {
    SCOPED_TRACE(text);
    Result<Flat> r = readFlat(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Flat{});
  }
  EXPECT_EQ(errorOf("nested: x\n"), "line 1 column 9: nested: expected a mapping, found a scalar");
  EXPECT_EQ(errorOf("nested: [x]\n"), "line 1 column 9: nested: expected a mapping, found a list");
  EXPECT_EQ(errorOf("- a\n"), "line 1 column 1: document: expected a mapping, found a list");
  // The path is built from the prefix and the name, while the position is that of the list at
  // column 17, not of the key.
  EXPECT_EQ(errorOf("nested: {inner: [x]}\n"),
            "line 1 column 17: nested.inner: expected a text, found a list");
}

TEST(Fields, MatchesExactlyAndSaysWhetherAKeyWasKnown) {
  std::map<std::string, bool> known;
  std::string a;
  int64_t b = 0;
  // "A" differs from "a" in case alone and "c" has no field, so both must come back unknown. The
  // list under "c" then has to be skipped, or the read as a whole would fail.
  Result<> r = ReadFirstDocument("a: x\nA: y\nb: 2\nc: [z]\n", [&](Events& ev) {
    return ReadMapping(ev, [&](std::string_view key) {
      Result<bool> done = Fields(ev, "", key).Field("a", a).Field("b", b).Done();
      // Recorded before the result goes back to ReadMapping, which acts on it by skipping the
      // value or not.
      if (done) known[std::string(key)] = *done;
      return done;
    });
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(known,
            (std::map<std::string, bool>{{"a", true}, {"A", false}, {"b", true}, {"c", false}}));
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, 2);
}

TEST(Events, WalksTheStreamInOrder) {
  Events ev("a: [1, 'two']\n");
  std::vector<std::string> seen;
  // Next has to come before the first look at type(), since a new Events has not parsed anything
  // yet.
  do {
    ASSERT_TRUE(ev.Next());
    switch (ev.type()) {
      case EventType::kScalar:
        // The text comes without its quotes, so plain() is what tells 'two' from a bare word.
        seen.push_back(fmt::format("{}{}", ev.plain() ? "" : "quoted ", ev.scalar()));
        break;
      case EventType::kSequenceStart:
        seen.push_back("[");
        break;
      case EventType::kSequenceEnd:
        seen.push_back("]");
        break;
      case EventType::kMappingStart:
        seen.push_back("{");
        break;
      case EventType::kMappingEnd:
        seen.push_back("}");
        break;
      // Stream and document events pass unrecorded; the list checked below holds just the content.
      default:
        break;
    }
  } while (ev.type() != EventType::kStreamEnd);
  EXPECT_EQ(seen, (std::vector<std::string>{"{", "a", "[", "1", "quoted two", "]", "}"}));
}

}  // namespace
}  // namespace compute::base::yaml
