#include "base/yaml.h"

#include <gtest/gtest.h>

namespace compute::base::yaml {
namespace {

Node parse(std::string_view text) {
  Result<std::optional<Node>> r = ParseFirstDocument(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  EXPECT_TRUE(r && *r);
  return r && *r ? **r : Node{};
}

TEST(ParseFirstDocument, BuildsMappingsSequencesAndScalarsInOrder) {
  Node root = parse("b: 1\na:\n  - x\n  - 'y'\n  - {k: v}\nc: ~\n");
  ASSERT_EQ(root.kind, Node::Kind::kMapping);
  ASSERT_EQ(root.entries.size(), 3u);
  EXPECT_EQ(root.entries[0].first.value, "b");
  EXPECT_EQ(root.entries[1].first.value, "a");
  const Node& list = root.entries[1].second;
  ASSERT_EQ(list.kind, Node::Kind::kSequence);
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_TRUE(list.items[0].plain);
  EXPECT_FALSE(list.items[1].plain);
  EXPECT_EQ(list.items[1].value, "y");
  EXPECT_EQ(list.items[2].kind, Node::Kind::kMapping);
  EXPECT_TRUE(root.entries[2].second.IsNull());
  EXPECT_EQ(root.entries[1].second.line, 3u);
}

TEST(ParseFirstDocument, EmptyStreamHasNoDocument) {
  for (std::string_view text : {"", "\n", "# only a comment\n"}) {
    Result<std::optional<Node>> r = ParseFirstDocument(text);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(ParseFirstDocument, ReadsOnlyTheFirstDocument) {
  Node root = parse("a: 1\n---\n[broken\n");
  EXPECT_EQ(root.entries.at(0).second.value, "1");
  root = parse("--- x\n...\n--- y\n");
  EXPECT_EQ(root.value, "x");
}

TEST(ParseFirstDocument, RejectsSyntaxErrorsDuplicatesAndAliases) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"a: 1\na: 2\n", "line 2 column 1: mapping key \"a\" already defined at line 1 column 1"},
      {"x:\n  k: 1\n  k: 1\n",
       "line 3 column 3: mapping key \"k\" already defined at line 2 column 3"},
      {"a: &x 1\nb: *x\n", "line 2 column 4: aliases are not supported"},
      {"- [1, 2\n", "did not find expected ',' or ']'"},
      {"[1, 2]]\n", "did not find expected <document start>"},
      {"a: \"unterminated\n", "found unexpected end of stream"},
      {"a: b: c\n", "mapping values are not allowed in this context"},
      {"a: \"\\q\"\n", "found unknown escape character"},
      {"a: \xff\n", "invalid leading UTF-8 octet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::optional<Node>> r = ParseFirstDocument(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

TEST(ToInt64, AcceptsOnlyPlainDecimalsWithin64Bits) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"a: 1500", 1500},
      {"a: -7", -7},
      {"a: +7", 7},
      {"a: 0", 0},
      {"a: 9223372036854775807", INT64_MAX},
      {"a: -9223372036854775808", INT64_MIN},
      {"a: !!int 5", 5},
      {"a: 9223372036854775808", std::nullopt},
      {"a: '1500'", std::nullopt},
      {"a: \"1500\"", std::nullopt},
      {"a: 1.5", std::nullopt},
      {"a: 1e3", std::nullopt},
      {"a: 0x1F", std::nullopt},
      {"a: 1_000", std::nullopt},
      {"a: +-5", std::nullopt},
      {"a: 12a", std::nullopt},
      {"a: ten", std::nullopt},
      {"a: [1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Node root = parse(c.text);
    Result<int64_t> got = ToInt64(root.entries.at(0).second);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  Node root = parse("a: '12'");
  EXPECT_EQ(ToInt64(root.entries[0].second).error().message(),
            "line 1 column 4: cannot read \"12\" as an integer");
}

}  // namespace
}  // namespace compute::base::yaml
