// A YAML document as a tree, read with libyaml: the shared reader of the
// configuration and state files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace compute::base::yaml {

struct Node {
  enum class Kind { kScalar, kMapping, kSequence };
  Kind kind = Kind::kScalar;
  std::string value = {};  // a scalar's text
  bool plain = false;      // a plain scalar without tag: its text may stand for null, a number...
  std::string tag = {};    // an explicit tag, as written after resolving its handle
  size_t line = 0;         // 1-based position of the node's start
  size_t column = 0;
  std::vector<std::pair<Node, Node>> entries = {};  // a mapping's keys and values, in order
  std::vector<Node> items = {};                     // a sequence's items

  // Null: a plain untagged "", "~", "null", "Null" or "NULL", or the null tag.
  bool IsNull() const;
  // Where the node starts, as "line L column C".
  std::string Where() const;
};

// The first document of text; nullopt when the text holds no document at all.
// Fails on a syntax error in that document or right after it, on an alias, and
// on a mapping that repeats a scalar key. Later documents are not read.
Result<std::optional<Node>> ParseFirstDocument(std::string_view text);

// A plain decimal integer within signed 64 bits ("-12", "+7"); an error that
// names the node for anything else (a quoted text, "1.5", "0x1F", "2^63").
Result<int64_t> ToInt64(const Node& node);

}  // namespace compute::base::yaml
