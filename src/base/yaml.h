// Reading YAML with libyaml's event parser, one event at a time: the shared
// core under the configuration and state-file readers. Values are decoded
// straight into the caller's fields; no tree is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace compute::base::yaml {

enum class EventType {
  kStreamStart,
  kStreamEnd,
  kDocumentStart,
  kDocumentEnd,
  kScalar,
  kSequenceStart,
  kSequenceEnd,
  kMappingStart,
  kMappingEnd,
};

// How deep lists and mappings may nest: far beyond the three levels of any
// file the agent writes, and low enough that libyaml, whose scanner takes
// quadratic time in flow nesting, never goes deep.
inline constexpr size_t kMaxNesting = 64;

// The parser's events over one text, one at a time; the text must outlive it.
// The current event's texts are valid until the next call of Next.
class Events {
 public:
  explicit Events(std::string_view text);
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Moves to the next event. Fails on a syntax error ("line L column C: ..."),
  // on bytes that are not UTF-8 ("byte N: ..."), on an alias, which no reader
  // here resolves, and on a list or mapping opened deeper than kMaxNesting
  // ("line L column C: nesting deeper than 64 levels").
  Result<> Next();
  EventType type() const { return type_; }
  std::string_view scalar() const { return scalar_; }  // a scalar's text, as written
  std::string_view tag() const { return tag_; }        // a scalar's resolved tag, or empty
  bool plain() const { return plain_; }                // a scalar written without quotes
  // A scalar that stands for null: a plain untagged "", "~", "null", "Null" or
  // "NULL", or anything tagged !!null.
  bool null() const { return null_; }
  // "line L column C: <what>", at the current event.
  std::unexpected<Error> Failure(std::string_view what) const;

 private:
  // Counts a list or mapping just opened; fails past kMaxNesting.
  Result<> opened();

  struct Parser;
  std::unique_ptr<Parser> parser_;
  EventType type_ = EventType::kStreamStart;
  std::string_view scalar_ = {};
  std::string_view tag_ = {};
  bool plain_ = false;
  bool null_ = false;
  size_t depth_ = 0;  // lists and mappings open, the current one included
  size_t line_ = 0;   // 0-based, as libyaml counts
  size_t column_ = 0;
};

// Reads the first document of text: onRoot gets the events with the root
// node's first event current and must stop at that node's last event. A text
// without a document (empty, blanks, comments) does not call onRoot. A second
// document is not read, not even for its syntax; anything else after the root
// is a syntax error. Returns onRoot's error or the parser's.
Result<> ReadFirstDocument(std::string_view text, const std::function<Result<>(Events&)>& onRoot);

// The error for a node of the wrong kind at path, at the current event: what
// was wanted and what was found (a list, a mapping or a scalar).
std::unexpected<Error> WrongKind(const Events& ev, std::string_view path, std::string_view want);

// Reads one value of a mapping: the value's first event is current. Returns
// whether the key names a field; false leaves the value to be skipped.
using OnKey = std::function<Result<bool>(std::string_view key)>;

// Reads the mapping whose start event is current, ending at its end event.
// Keys are compared by their text, whatever their style; a repeated key fails.
// Values of unknown keys, and complex keys with their values, are skipped
// without recursion, their own repeated keys still failing.
Result<> ReadMapping(Events& ev, const OnKey& onKey);

// A nested mapping: null reads as an empty one, anything but a mapping fails
// with WrongKind.
Result<> ReadStruct(Events& ev, std::string_view path, const OnKey& onKey);

// A text: any scalar, taken as written whatever its style or tag; null makes
// it absent (or empty). A list or mapping fails with WrongKind.
Result<> ReadText(Events& ev, std::string_view path, std::optional<std::string>& out);
Result<> ReadText(Events& ev, std::string_view path, std::string& out);

// A list of texts, each read as ReadText reads one (path[i] in errors); null
// makes it empty. A scalar or a mapping in place of the list, or a list or
// mapping in place of an item, fails with WrongKind.
Result<> ReadTextList(Events& ev, std::string_view path, std::vector<std::string>& out);

// An integer of YAML's core schema within signed 64 bits: decimal with an
// optional sign, or unsigned 0o octal or 0x hexadecimal, written plain without
// a tag or tagged !!int; null makes it absent (or 0). Anything else fails,
// naming the path: text that is not such an integer, or one out of range.
Result<> ReadInt(Events& ev, std::string_view path, std::optional<int64_t>& out);
Result<> ReadInt(Events& ev, std::string_view path, int64_t& out);

// Binds the keys of one mapping to fields, for use inside an OnKey: each link
// of the chain reads the value into its field when the key at hand has its
// name; Done says whether one matched, or gives the first error. Paths in
// errors are prefix + name.
class Fields {
 public:
  // prefix and key must outlive the chain.
  Fields(Events& ev, std::string_view prefix, std::string_view key)
      : ev_(ev), prefix_(prefix), key_(key) {}

  // An integer (int64_t, optional), a text (std::string, optional) or a list
  // of texts (std::vector<std::string>) field.
  template <typename T>
  Fields& Field(std::string_view name, T& target) {
    if (take(name)) {
      std::string path = join(name);
      if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, std::optional<int64_t>>) {
        result_ = ReadInt(ev_, path, target);
      } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        result_ = ReadTextList(ev_, path, target);
      } else {
        result_ = ReadText(ev_, path, target);
      }
    }
    return *this;
  }
  // A nested mapping whose keys go to onKey.
  Fields& Struct(std::string_view name, const OnKey& onKey) {
    if (take(name)) result_ = ReadStruct(ev_, join(name), onKey);
    return *this;
  }
  Result<bool> Done() const {
    if (!result_) return std::unexpected(result_.error());
    return matched_;
  }

 private:
  bool take(std::string_view name) {
    if (matched_ || key_ != name) return false;
    matched_ = true;
    return true;
  }
  std::string join(std::string_view name) const {
    std::string path;
    path.reserve(prefix_.size() + name.size());
    path.append(prefix_).append(name);
    return path;
  }

  Events& ev_;
  std::string_view prefix_;
  std::string_view key_;
  bool matched_ = false;
  Result<> result_;
};

}  // namespace compute::base::yaml
