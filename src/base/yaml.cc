/*
 * Decodes YAML straight into a caller's fields from libyaml's event stream. Next turns one libyaml
 * event into plain state that the readers inspect, and ReadFirstDocument steps it to the root node
 * before handing it to the caller. The readers share one protocol: each starts with its value's
 * first event current and stops on that value's last, so the next call of Next lands on what
 * follows. ReadMapping relies on this to alternate keys and values, and passes over unknown ones
 * with skipNode. Errors take their position from the current event, so they must be built before
 * moving on.
 */
#include "base/yaml.h"

#include <fmt/format.h>
#include <yaml.h>

#include <charconv>
#include <unordered_set>
#include <vector>

#include "base/quote.h"

namespace compute::base::yaml {

// Owns the libyaml parser and the one event last parsed. The scalar and tag views held by Events
// point into that event's memory.
struct Events::Parser {
  yaml_parser_t parser{};
  yaml_event_t event{};
  // Stays false when libyaml could not set itself up; then there is no parser to feed or delete,
  // and Next fails on each call.
  bool ready = false;
  bool has = false;  // event holds memory to free

  explicit Parser(std::string_view text) {
    ready = yaml_parser_initialize(&parser) != 0;
    if (ready) {
      yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~Parser() {
    clear();
    if (ready) yaml_parser_delete(&parser);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Clearing has makes a second call harmless: both Next and the destructor call this, and the
  // event must be freed once.
  void clear() {
    if (has) yaml_event_delete(&event);
    has = false;
  }

  // Reader errors happen while bytes are being decoded, so they carry a byte offset, counted from
  // 0, in place of a line and column. The other errors carry marks, also 0-based, which are
  // printed from 1.
  Error syntaxError() const {
    const yaml_parser_t& p = parser;
    const char* problem = p.problem != nullptr ? p.problem : "unknown error";
    switch (p.error) {
      case YAML_MEMORY_ERROR:
        return Error("out of memory");
      case YAML_READER_ERROR:
        // libyaml sets -1 when there is no offending value to show.
        if (p.problem_value != -1) {
          return Error(
              fmt::format("byte {}: {} #{:X}", p.problem_offset, problem, p.problem_value));
        }
        return Error(fmt::format("byte {}: {}", p.problem_offset, problem));
      default:
        break;
    }
    std::string msg = fmt::format("line {} column {}: {}", p.problem_mark.line + 1,
                                  p.problem_mark.column + 1, problem);
    // The context says what was being parsed and where it began, such as the opening of an
    // unclosed list.
    if (p.context != nullptr) {
      msg += fmt::format(" ({} at line {} column {})", p.context, p.context_mark.line + 1,
                         p.context_mark.column + 1);
    }
    return Error(msg);
  }
};

Events::Events(std::string_view text) : parser_(std::make_unique<Parser>(text)) {}

Events::~Events() = default;

Result<> Events::Next() {
  Parser& p = *parser_;
  // This frees the memory behind scalar_ and tag_, so both are reset with it. Resetting null_ as
  // well lets readers test null() before they check the type.
  p.clear();
  scalar_ = {};
  tag_ = {};
  plain_ = false;
  null_ = false;
  if (!p.ready) return Fail("yaml parser: out of memory");
  if (yaml_parser_parse(&p.parser, &p.event) == 0) return std::unexpected(p.syntaxError());
  // Set only after a successful parse, since a failed one leaves no event to free.
  p.has = true;
  const yaml_event_t& e = p.event;
  // Taken before the switch so that the alias and nesting failures below name this event and not
  // the one before.
  line_ = e.start_mark.line;
  column_ = e.start_mark.column;
  switch (e.type) {
    case YAML_STREAM_START_EVENT:
      type_ = EventType::kStreamStart;
      break;
    case YAML_STREAM_END_EVENT:
      type_ = EventType::kStreamEnd;
      break;
    case YAML_DOCUMENT_START_EVENT:
      type_ = EventType::kDocumentStart;
      break;
    case YAML_DOCUMENT_END_EVENT:
      type_ = EventType::kDocumentEnd;
      break;
    case YAML_SEQUENCE_START_EVENT:
      type_ = EventType::kSequenceStart;
      return opened();
    case YAML_SEQUENCE_END_EVENT:
      type_ = EventType::kSequenceEnd;
      // libyaml pairs each end with a start, so the count cannot drop below zero.
      --depth_;
      break;
    case YAML_MAPPING_START_EVENT:
      type_ = EventType::kMappingStart;
      return opened();
    case YAML_MAPPING_END_EVENT:
      type_ = EventType::kMappingEnd;
      --depth_;
      break;
    case YAML_SCALAR_EVENT: {
      type_ = EventType::kScalar;
      scalar_ = {reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length};
      // libyaml has already expanded a shorthand such as !!int to its full form, which is what the
      // YAML_*_TAG constants hold.
      if (e.data.scalar.tag != nullptr) tag_ = reinterpret_cast<const char*>(e.data.scalar.tag);
      plain_ = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      const std::string_view s = scalar_;
      // A null tag wins whatever the text or quotes. Without a tag the scalar must be plain, so
      // 'null' in quotes and !!str null both stay text.
      null_ = tag_ == YAML_NULL_TAG ||
              (tag_.empty() && plain_ &&
               (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"));
      break;
    }
    case YAML_ALIAS_EVENT:
      // Nothing here resolves anchors, and following them invites
      // exponential expansion.
      return Failure("aliases are not supported");
    default:
      return Failure("unexpected event");
  }
  return {};
}

Result<> Events::opened() {
  // libyaml's scanner runs at most one simple key (1024 characters) ahead of
  // its parser, so stopping here bounds its work whatever follows.
  if (++depth_ > kMaxNesting)
    return Failure(fmt::format("nesting deeper than {} levels", kMaxNesting));
  return {};
}

std::unexpected<Error> Events::Failure(std::string_view what) const {
  return Fail("line {} column {}: {}", line_ + 1, column_ + 1, what);
}

namespace {

// The default also covers stream and document events; callers are expected to be at the first
// event of a value.
std::string_view kindName(EventType type) {
  switch (type) {
    case EventType::kSequenceStart:
      return "a list";
    case EventType::kMappingStart:
      return "a mapping";
    default:
      return "a scalar";
  }
}

// Adds key to the keys seen in one mapping; a repeat fails.
Result<> checkKey(const Events& ev, std::unordered_set<std::string>& seen, std::string_view key) {
  // The set keeps its own copy of the key, because the event's text is gone after the next call of
  // Next.
  if (!seen.emplace(key).second) {
    return ev.Failure(fmt::format("mapping key {} already defined", Quote(key)));
  }
  return {};
}

// Moves past the node that starts at the current event, to its last event.
// Not recursive, so no nesting depth can exhaust the stack.
Result<> skipNode(Events& ev) {
  // One open list or mapping. atKey matters for mappings alone: it tells whether the next child is
  // a key or a value.
  struct Frame {
    bool mapping = false;
    bool atKey = true;
  };
  std::vector<Frame> open;
  std::vector<std::unordered_set<std::string>> keys;  // one per open mapping
  // Called when a child of the innermost open node is complete. In {x: 1}, x is recorded as a key
  // and flips atKey to false, then 1 flips it back. List and mapping keys flip it too but are not
  // compared.
  auto childDone = [&](bool scalar) -> Result<> {
    if (open.empty() || !open.back().mapping) return {};
    Frame& f = open.back();
    if (f.atKey && scalar) {
      if (Result<> r = checkKey(ev, keys.back(), ev.scalar()); !r) return r;
    }
    f.atKey = !f.atKey;
    return {};
  };
  // The first pass works on the event already current. A lone scalar opens nothing, so the loop
  // ends without consuming another event.
  do {
    if (!open.empty()) {
      if (Result<> r = ev.Next(); !r) return r;
    }
    switch (ev.type()) {
      case EventType::kScalar:
        if (Result<> r = childDone(true); !r) return r;
        break;
      case EventType::kSequenceStart:
        open.push_back(Frame{.mapping = false});
        break;
      case EventType::kMappingStart:
        open.push_back(Frame{.mapping = true});
        keys.emplace_back();
        break;
      case EventType::kSequenceEnd:
      case EventType::kMappingEnd:
        // The finished node is popped first, so that childDone sees its parent and counts the node
        // as that parent's key or value.
        if (open.back().mapping) keys.pop_back();
        open.pop_back();
        if (Result<> r = childDone(false); !r) return r;
        break;
      default:
        return ev.Failure("unexpected event");
    }
  } while (!open.empty());
  return {};
}

// The integer forms of YAML's core schema: decimal with an optional sign,
// 0o octal and 0x hexadecimal, both without a sign.
std::optional<int64_t> parseInt(std::string_view s, bool& outOfRange) {
  int base = 10;
  std::string_view digits = s;  // what from_chars reads: it takes a minus, never a plus
  std::string_view rest = s;    // what follows the prefix or sign
  // "0x1F" gives base 16 and digits "1F", so 31. "-0x1F" misses this branch and is read as
  // decimal, where from_chars stops at the x and the text is rejected.
  if (s.starts_with("0o") || s.starts_with("0x")) {
    base = s[1] == 'o' ? 8 : 16;
    digits = rest = s.substr(2);
  } else if (s.starts_with("+")) {
    digits = rest = s.substr(1);
  } else if (s.starts_with("-")) {
    rest = s.substr(1);
  }
  // No second sign: "+-5", "0x-1F".
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return {};
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Checked before the range: from_chars consumes all matching digits even on overflow, so a long
  // number with a trailing letter is reported as text, not as out of range.
  if (end != digits.data() + digits.size()) return {};
  if (ec == std::errc::result_out_of_range) {
    outOfRange = true;
    return {};
  }
  if (ec != std::errc()) return {};
  return value;
}

}  // namespace

std::unexpected<Error> WrongKind(const Events& ev, std::string_view path, std::string_view want) {
  return ev.Failure(fmt::format("{}: expected {}, found {}", path, want, kindName(ev.type())));
}

Result<> ReadFirstDocument(std::string_view text, const std::function<Result<>(Events&)>& onRoot) {
  Events ev(text);
  if (Result<> r = ev.Next(); !r) return r;  // stream start
  // Either a document start or, for a text without content, the stream end.
  if (Result<> r = ev.Next(); !r) return r;
  if (ev.type() == EventType::kStreamEnd) return {};  // nothing but comments or blanks
  if (Result<> r = ev.Next(); !r) return r;           // the root node
  // onRoot must leave the root's last event current, or the next step would land inside the root
  // instead of on the document end.
  if (Result<> r = onRoot(ev); !r) return r;
  if (Result<> r = ev.Next(); !r) return r;  // document end
  // One event more: a second document is ignored, but junk after the first
  // document's root is a syntax error.
  return ev.Next();
}

Result<> ReadMapping(Events& ev, const OnKey& onKey) {
  std::unordered_set<std::string> seen;
  while (true) {
    if (Result<> r = ev.Next(); !r) return r;
    if (ev.type() == EventType::kMappingEnd) return {};
    if (ev.type() != EventType::kScalar) {
      // A complex key names no field: skip it and its value.
      if (Result<> r = skipNode(ev); !r) return r;
      if (Result<> r = ev.Next(); !r) return r;
      if (Result<> r = skipNode(ev); !r) return r;
      continue;
    }
    // Copied because the next call moves to the value and invalidates the scalar's text, while
    // onKey still needs the key.
    std::string key(ev.scalar());
    if (Result<> r = checkKey(ev, seen, key); !r) return r;
    if (Result<> r = ev.Next(); !r) return r;
    Result<bool> known = onKey(key);
    if (!known) return std::unexpected(known.error());
    // An onKey that returns false must not have moved the events, as skipNode starts from the
    // value's first one.
    if (!*known) {
      if (Result<> r = skipNode(ev); !r) return r;
    }
  }
}

Result<> ReadStruct(Events& ev, std::string_view path, const OnKey& onKey) {
  if (ev.null()) return {};
  if (ev.type() != EventType::kMappingStart) return WrongKind(ev, path, "a mapping");
  return ReadMapping(ev, onKey);
}

Result<> ReadText(Events& ev, std::string_view path, std::optional<std::string>& out) {
  if (ev.type() != EventType::kScalar) return WrongKind(ev, path, "a text");
  if (ev.null()) {
    out.reset();
  } else {
    out = std::string(ev.scalar());
  }
  return {};
}

Result<> ReadText(Events& ev, std::string_view path, std::string& out) {
  if (ev.type() != EventType::kScalar) return WrongKind(ev, path, "a text");
  if (ev.null()) {
    out.clear();
  } else {
    out.assign(ev.scalar());
  }
  return {};
}

Result<> ReadTextList(Events& ev, std::string_view path, std::vector<std::string>& out) {
  // Old contents go first, even if reading then fails; a failure midway leaves the items read so
  // far.
  out.clear();
  if (ev.type() == EventType::kScalar && ev.null()) return {};
  if (ev.type() != EventType::kSequenceStart) return WrongKind(ev, path, "a list of texts");
  while (true) {
    if (Result<> r = ev.Next(); !r) return r;
    if (ev.type() == EventType::kSequenceEnd) return {};
    // Added before it is read, so size() - 1 is already this item's index in the error path.
    std::string& item = out.emplace_back();
    if (Result<> r = ReadText(ev, fmt::format("{}[{}]", path, out.size() - 1), item); !r) {
      return r;
    }
  }
}

Result<> ReadInt(Events& ev, std::string_view path, std::optional<int64_t>& out) {
  if (ev.type() != EventType::kScalar) return WrongKind(ev, path, "an integer");
  if (ev.null()) {
    out.reset();
    return {};
  }
  bool outOfRange = false;
  std::optional<int64_t> value;
  // A quoted "12" is text, but !!int "12" is a number. Scalars refused here leave value empty and
  // get the "expected an integer" error below.
  if ((ev.tag().empty() && ev.plain()) || ev.tag() == YAML_INT_TAG) {
    value = parseInt(ev.scalar(), outOfRange);
  }
  // Tested before the empty value, since parseInt returns nothing in both cases and only the flag
  // tells them apart.
  if (outOfRange) {
    return ev.Failure(fmt::format("{}: integer {} out of range", path, ev.scalar()));
  }
  if (!value) {
    return ev.Failure(
        fmt::format("{}: expected an integer, found text {}", path, Quote(ev.scalar())));
  }
  out = value;
  return {};
}

Result<> ReadInt(Events& ev, std::string_view path, int64_t& out) {
  // Read into a temporary, so out keeps its old value on failure and becomes 0 on null.
  std::optional<int64_t> value;
  if (Result<> r = ReadInt(ev, path, value); !r) return r;
  out = value.value_or(0);
  return {};
}

}  // namespace compute::base::yaml
