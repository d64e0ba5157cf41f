// The full JSON reader: nlohmann's SAX events folded into records, with
// every decoding rule and every error text.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "text/fold.h"
#include "wire/json_paths.h"

namespace compute::wire {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;
using domain::ForEachField;
using domain::Shaped;

using Json = nlohmann::json;

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

struct Member;

// One object being filled, of whichever shaped type: how to find its members
// and how to clear it.
struct ObjectRef {
  void* object = nullptr;
  Member (*find)(void* object, std::string_view key) = nullptr;
  void (*reset)(void* object) = nullptr;
};

// Where the value of the member just named goes; monostate skips it.
using Slot = std::variant<std::monostate, std::string*, int64_t*, std::optional<std::string>*,
                          std::optional<int64_t>*, ObjectRef>;

struct Member {
  Slot slot = {};
  std::string_view key = {};  // as the table spells it
};

Slot slotOf(std::string& v) { return &v; }
Slot slotOf(int64_t& v) { return &v; }
Slot slotOf(std::optional<std::string>& v) { return &v; }
Slot slotOf(std::optional<int64_t>& v) { return &v; }
template <Shaped T>
Slot slotOf(T& v);

// "a number", "an object": the kind of a JSON value as the errors name it.
std::string withArticle(std::string_view kind) {
  if (kind == "binary") return "binary data";
  const bool vowel =
      !kind.empty() && std::string_view("aeiou").find(kind[0]) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", kind);
}

template <Shaped T>
Member findIn(void* object, std::string_view key) {
  T& obj = *static_cast<T*>(object);
  Member found;
  ForEachField<T>([&](const auto& field) {
    if (std::holds_alternative<std::monostate>(found.slot) &&
        text::EqualFoldToASCII(key, field.json)) {
      found = {slotOf(obj.*field.member), field.json};
    }
  });
  return found;
}

template <Shaped T>
ObjectRef refTo(T& obj) {
  return {&obj, &findIn<T>, [](void* object) { *static_cast<T*>(object) = {}; }};
}

template <Shaped T>
Slot slotOf(T& v) {
  return refTo(v);
}

// Records of the list being read, as nlohmann's SAX events arrive in
// document order: a later member simply overwrites an earlier one.
template <typename Record>
class Decoder final : public nlohmann::json_sax<Json> {
 public:
  explicit Decoder(size_t maxRecords) : maxRecords_(maxRecords) {}

  std::vector<Record> records;
  std::optional<Error> error;

  bool null() override {
    switch (where()) {
      case Where::kSkip:
      case Where::kTop:  // null is the empty list
        return true;
      case Where::kElement:
        if (!roomForRecord()) return false;
        records.emplace_back();
        return true;
      case Where::kMember:
        // Null gives the field its zero value; an optional becomes absent.
        std::visit(Overloaded{[](std::monostate) {}, [](const ObjectRef& o) { o.reset(o.object); },
                              [](auto* p) { *p = {}; }},
                   pending_);
        return true;
    }
    return true;
  }

  bool boolean(bool) override { return scalar("boolean"); }

  bool number_integer(number_integer_t value) override {
    if (where() != Where::kMember) return scalar("number");
    return setInteger(value);
  }

  bool number_unsigned(number_unsigned_t value) override {
    if (where() != Where::kMember) return scalar("number");
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && wantsInteger()) {
      return notInteger(fmt::format("{}", value));
    }
    return setInteger(static_cast<int64_t>(value));
  }

  // Fractions and exponents are refused even when the value is whole (1.0, 1e3).
  bool number_float(number_float_t, const string_t& literal) override {
    if (where() != Where::kMember) return scalar("number");
    if (wantsInteger()) return notInteger(literal);
    return setScalar("number", [](auto*) { return false; });
  }

  bool string(string_t& value) override {
    if (where() != Where::kMember) return scalar("string");
    auto set = [&](auto* p) {
      using Target = std::remove_pointer_t<decltype(p)>;
      if constexpr (std::is_same_v<Target, std::string> ||
                    std::is_same_v<Target, std::optional<std::string>>) {
        *p = std::move(value);
        return true;
      }
      return false;
    };
    return setScalar("string", set);
  }

  bool binary(binary_t&) override { return scalar("binary"); }

  bool start_object(std::size_t) override {
    switch (where()) {
      case Where::kSkip:
        ++skipDepth_;
        return true;
      case Where::kTop:
        return fail("expected an array or null, found an object");
      case Where::kElement:
        if (!roomForRecord()) return false;
        frames_.push_back({.object = refTo(records.emplace_back())});
        return true;
      case Where::kMember:
        break;
    }
    return std::visit(Overloaded{[&](std::monostate) {
                                   ++skipDepth_;
                                   return true;
                                 },
                                 [&](ObjectRef p) { return enter(p); },
                                 [&](auto*) { return wrongType("object"); }},
                      pending_);
  }

  bool key(string_t& key) override {
    if (skipDepth_ > 0) return true;
    const ObjectRef& object = frames_.back().object;
    Member found = object.find(object.object, key);
    pending_ = found.slot;
    pendingKey_ = found.key;
    return true;
  }

  bool end_object() override {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  bool start_array(std::size_t) override {
    switch (where()) {
      case Where::kSkip:
        ++skipDepth_;
        return true;
      case Where::kTop:
        inList_ = true;
        return true;
      case Where::kElement:
        return fail(
            fmt::format("record {}: expected an object, found an array", records.size() + 1));
      case Where::kMember:
        break;
    }
    if (std::holds_alternative<std::monostate>(pending_)) {
      ++skipDepth_;
      return true;
    }
    return wrongType("array");
  }

  bool end_array() override {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      inList_ = false;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view text = ex.what();
    if (text.starts_with('[')) {
      if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return fail(std::string(text));
  }

 private:
  struct Frame {
    ObjectRef object;
    std::string_view name = {};  // "" for the record itself, else its member key
  };
  enum class Where { kSkip, kTop, kElement, kMember };

  Where where() const {
    if (skipDepth_ > 0) return Where::kSkip;
    if (!frames_.empty()) return Where::kMember;
    return inList_ ? Where::kElement : Where::kTop;
  }

  // A repeated nested member replaces the earlier one whole.
  bool enter(const ObjectRef& nested) {
    nested.reset(nested.object);
    frames_.push_back({.object = nested, .name = pendingKey_});
    return true;
  }

  bool fail(std::string message) {
    error = Error(std::move(message));
    return false;
  }

  // A hostile list of tiny elements ("[{},{},...]") would otherwise grow into
  // far more memory than its body took.
  bool roomForRecord() {
    if (records.size() < maxRecords_) return true;
    return fail(fmt::format("more records than the limit of {}", maxRecords_));
  }

  // A scalar outside any record member: fine in a skipped value, else wrong.
  bool scalar(std::string_view kind) {
    switch (where()) {
      case Where::kSkip:
        return true;
      case Where::kTop:
        return fail(fmt::format("expected an array or null, found {}", withArticle(kind)));
      case Where::kElement:
        return fail(fmt::format("record {}: expected an object, found {}", records.size() + 1,
                                withArticle(kind)));
      case Where::kMember:
        break;
    }
    return setScalar(kind, [](auto*) { return false; });
  }

  // Applies set to the pending slot; set returns false for a slot of another type.
  template <typename Setter>
  bool setScalar(std::string_view kind, Setter set) {
    if (std::holds_alternative<std::monostate>(pending_)) return true;
    bool ok = std::visit(Overloaded{[](std::monostate) { return true; },
                                    [](const ObjectRef&) { return false; }, set},
                         pending_);
    return ok || wrongType(kind);
  }

  bool setInteger(int64_t value) {
    auto set = [&](auto* p) {
      using Target = std::remove_pointer_t<decltype(p)>;
      if constexpr (std::is_same_v<Target, int64_t> ||
                    std::is_same_v<Target, std::optional<int64_t>>) {
        *p = value;
        return true;
      }
      return false;
    };
    return setScalar("number", set);
  }

  bool wantsInteger() const {
    return std::holds_alternative<int64_t*>(pending_) ||
           std::holds_alternative<std::optional<int64_t>*>(pending_);
  }

  std::string memberPath() const {
    std::string_view parent = frames_.back().name;
    std::string path = parent.empty() ? "" : std::string(parent) + ".";
    return path + std::string(pendingKey_);
  }

  // Records count from 1 in errors, as in the state files' errors.
  bool notInteger(std::string_view literal) {
    std::string_view digits = literal.starts_with('-') ? literal.substr(1) : literal;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      return fail(fmt::format("record {} {}: integer {} out of range", records.size(), memberPath(),
                              literal));
    }
    return fail(fmt::format("record {} {}: expected an integer, found number {}", records.size(),
                            memberPath(), literal));
  }

  bool wrongType(std::string_view kind) {
    std::string_view want =
        std::visit(Overloaded{[](std::monostate) { return "nothing"; },
                              [](std::string*) { return "a string"; },
                              [](std::optional<std::string>*) { return "a string"; },
                              [](int64_t*) { return "an integer"; },
                              [](std::optional<int64_t>*) { return "an integer"; },
                              [](ObjectRef) { return "an object"; }},
                   pending_);
    return fail(fmt::format("record {} {}: expected {}, found {}", records.size(), memberPath(),
                            want, withArticle(kind)));
  }

  std::vector<Frame> frames_;  // the record, then the nested record being filled
  Slot pending_ = {};          // the member named by the last key
  std::string_view pendingKey_ = {};
  size_t skipDepth_ = 0;  // nesting inside an ignored member's value
  bool inList_ = false;
  size_t maxRecords_;
};

template <typename Record>
Result<std::vector<Record>> decodeList(std::string_view body, size_t maxRecords) {
  // The library takes a NUL byte for the end of the input, which would let
  // anything after it pass; JSON has no place for one outside a value either.
  if (const size_t nul = body.find('\0'); nul != std::string_view::npos) {
    return Fail("invalid JSON: NUL byte at offset {}", nul);
  }
  Decoder<Record> decoder(maxRecords);
  try {
    // Strict: the body is the value alone. A control plane or proxy that
    // answers "null" or "[]" followed by anything else is broken, and taking
    // its answer for the empty list would stop every VM.
    bool ok = Json::sax_parse(body.begin(), body.end(), &decoder, Json::input_format_t::json,
                              /*strict=*/true);
    if (!ok) {
      if (decoder.error) return std::unexpected(*decoder.error);
      return Fail("invalid JSON");
    }
  } catch (const Json::exception& ex) {
    return Fail("{}", ex.what());
  }
  return std::move(decoder.records);
}

}  // namespace

}  // namespace compute::wire

namespace compute::wire::json_paths {

template <Shaped R>
Result<std::vector<R>> DecodeFull(std::string_view body, size_t maxRecords) {
  return decodeList<R>(body, maxRecords);
}

template Result<std::vector<ComputeVM>> DecodeFull(std::string_view, size_t);
template Result<std::vector<ComputeAttachment>> DecodeFull(std::string_view, size_t);

}  // namespace compute::wire::json_paths
