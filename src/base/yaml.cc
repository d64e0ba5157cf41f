#include "base/yaml.h"

#include <yaml.h>

#include <charconv>
#include <memory>

#include "base/quote.h"

namespace compute::base::yaml {
namespace {

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

struct Parser {
  yaml_parser_t p{};
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e{};
  bool owned = false;
  ~Event() {
    if (owned) yaml_event_delete(&e);
  }
};

Error parserError(const yaml_parser_t& p) {
  std::string msg = fmt::format("line {} column {}: {}", p.problem_mark.line + 1,
                                p.problem_mark.column + 1, p.problem ? p.problem : "syntax error");
  if (p.context) {
    msg += fmt::format(" ({} at line {} column {})", p.context, p.context_mark.line + 1,
                       p.context_mark.column + 1);
  }
  return Error(msg);
}

class TreeBuilder {
 public:
  explicit TreeBuilder(yaml_parser_t& p) : p_(p) {}

  Result<> next(Event& ev) {
    if (!yaml_parser_parse(&p_, &ev.e)) return std::unexpected(parserError(p_));
    ev.owned = true;
    return {};
  }

  // Builds the node whose first event is ev.
  Result<Node> node(const yaml_event_t& e, int depth) {
    if (depth > 256) return Fail("line {}: nesting too deep", e.start_mark.line + 1);
    Node n;
    n.line = e.start_mark.line + 1;
    n.column = e.start_mark.column + 1;
    switch (e.type) {
      case YAML_ALIAS_EVENT:
        return Fail("{}: aliases are not supported", n.Where());
      case YAML_SCALAR_EVENT: {
        n.kind = Node::Kind::kScalar;
        n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        if (e.data.scalar.tag) n.tag = reinterpret_cast<const char*>(e.data.scalar.tag);
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && n.tag.empty();
        return n;
      }
      case YAML_SEQUENCE_START_EVENT: {
        n.kind = Node::Kind::kSequence;
        for (;;) {
          Event ev;
          if (auto r = next(ev); !r) return std::unexpected(r.error());
          if (ev.e.type == YAML_SEQUENCE_END_EVENT) return n;
          Result<Node> item = node(ev.e, depth + 1);
          if (!item) return item;
          n.items.push_back(std::move(*item));
        }
      }
      case YAML_MAPPING_START_EVENT: {
        n.kind = Node::Kind::kMapping;
        for (;;) {
          Event kev;
          if (auto r = next(kev); !r) return std::unexpected(r.error());
          if (kev.e.type == YAML_MAPPING_END_EVENT) return n;
          Result<Node> key = node(kev.e, depth + 1);
          if (!key) return key;
          if (key->kind == Node::Kind::kScalar) {
            for (const auto& [seen, _] : n.entries) {
              if (seen.kind == Node::Kind::kScalar && seen.value == key->value) {
                return Fail("{}: mapping key {} already defined at {}", key->Where(),
                            Quote(key->value), seen.Where());
              }
            }
          }
          Event vev;
          if (auto r = next(vev); !r) return std::unexpected(r.error());
          Result<Node> value = node(vev.e, depth + 1);
          if (!value) return value;
          n.entries.emplace_back(std::move(*key), std::move(*value));
        }
      }
      default:
        return Fail("line {}: unexpected event", n.line);
    }
  }

 private:
  yaml_parser_t& p_;
};

}  // namespace

bool Node::IsNull() const {
  if (kind != Kind::kScalar) return false;
  if (tag == kNullTag) return true;
  return plain &&
         (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
}

std::string Node::Where() const { return fmt::format("line {} column {}", line, column); }

Result<std::optional<Node>> ParseFirstDocument(std::string_view text) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  TreeBuilder b(parser.p);
  // STREAM-START, then DOCUMENT-START or STREAM-END.
  for (int i = 0; i < 2; ++i) {
    Event ev;
    if (auto r = b.next(ev); !r) return std::unexpected(r.error());
    if (ev.e.type == YAML_STREAM_END_EVENT) return std::optional<Node>();
  }
  Event rootEv;
  if (auto r = b.next(rootEv); !r) return std::unexpected(r.error());
  Result<Node> root = b.node(rootEv.e, 0);
  if (!root) return std::unexpected(root.error());
  Event end;  // DOCUMENT-END
  if (auto r = b.next(end); !r) return std::unexpected(r.error());
  // One more event tells junk after the root (an error) from a clean end or a
  // second document, which is not read.
  Event after;
  if (auto r = b.next(after); !r) return std::unexpected(r.error());
  return std::optional<Node>(std::move(*root));
}

Result<int64_t> ToInt64(const Node& node) {
  auto bad = [&] {
    return Fail("{}: cannot read {} as an integer", node.Where(),
                node.kind == Node::Kind::kScalar ? Quote(node.value) : "a collection");
  };
  if (node.kind != Node::Kind::kScalar) return bad();
  const bool intTag = node.tag == "tag:yaml.org,2002:int";
  if (!node.plain && !intTag) return bad();
  std::string_view text = node.value;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return bad();
  }
  if (text.front() == '+') text.remove_prefix(1);
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size()) return bad();
  return out;
}

}  // namespace compute::base::yaml
