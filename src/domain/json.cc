/*
 * Turns JSON text into lists of VM and attachment records and back. Reading is event driven: for
 * each key the Decoder looks the name up in a table for the open record's type and leaves a typed
 * pointer in pending_, and the value event that follows writes through it or fails. Values of
 * unknown members are passed over by counting nesting depth. Writing does not use the tables:
 * toJSON spells the members out by hand and encodeList dumps the result, so a new member has to be
 * added on both sides.
 */
#include "domain/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <variant>

namespace compute::domain {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Merges several lambdas into one visitor for std::visit. An arm for an exact pointer type wins
// over a generic auto* arm, which therefore catches only the slots not named; monostate is no
// pointer and needs an arm of its own.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Where the value of the member just named goes; monostate skips it.
using Slot = std::variant<std::monostate, std::string*, int64_t*, std::optional<std::string>*,
                          std::optional<int64_t>*, VMSpec*, ComputeVMStatus*,
                          ComputeAttachmentSpec*, ComputeAttachmentStatus*>;

// One row of a table: a member's JSON name and how to get a pointer to its field. The pointer's
// type, kept in the Slot, later decides which JSON values are accepted.
template <typename R>
struct Field {
  std::string_view key;
  Slot (*slot)(R&);
};

constexpr Field<ComputeVM> kVMFields[] = {
    {"spec", [](ComputeVM& r) -> Slot { return &r.Spec; }},
    {"status", [](ComputeVM& r) -> Slot { return &r.Status; }},
    {"ownerId", [](ComputeVM& r) -> Slot { return &r.OwnerID; }},
};
constexpr Field<VMSpec> kVMSpecFields[] = {
    {"name", [](VMSpec& r) -> Slot { return &r.Name; }},
    {"memoryMb", [](VMSpec& r) -> Slot { return &r.MemoryMb; }},
    {"cpuCores", [](VMSpec& r) -> Slot { return &r.CPUCores; }},
    {"login", [](VMSpec& r) -> Slot { return &r.Login; }},
    {"password", [](VMSpec& r) -> Slot { return &r.Password; }},
};
constexpr Field<ComputeVMStatus> kVMStatusFields[] = {
    {"id", [](ComputeVMStatus& r) -> Slot { return &r.ID; }},
    {"memoryMb", [](ComputeVMStatus& r) -> Slot { return &r.MemoryMb; }},
    {"cpuCores", [](ComputeVMStatus& r) -> Slot { return &r.CPUCores; }},
    {"port", [](ComputeVMStatus& r) -> Slot { return &r.Port; }},
    {"createdAt", [](ComputeVMStatus& r) -> Slot { return &r.CreatedAt; }},
    {"updatedAt", [](ComputeVMStatus& r) -> Slot { return &r.UpdatedAt; }},
    {"phase", [](ComputeVMStatus& r) -> Slot { return &r.Phase; }},
};
constexpr Field<ComputeAttachment> kAttachmentFields[] = {
    {"spec", [](ComputeAttachment& r) -> Slot { return &r.Spec; }},
    {"status", [](ComputeAttachment& r) -> Slot { return &r.Status; }},
    {"ownerId", [](ComputeAttachment& r) -> Slot { return &r.OwnerID; }},
};
constexpr Field<ComputeAttachmentSpec> kAttachmentSpecFields[] = {
    {"vmId", [](ComputeAttachmentSpec& r) -> Slot { return &r.VMID; }},
    {"diskId", [](ComputeAttachmentSpec& r) -> Slot { return &r.DiskID; }},
    {"deviceName", [](ComputeAttachmentSpec& r) -> Slot { return &r.DeviceName; }},
    {"deletedAt", [](ComputeAttachmentSpec& r) -> Slot { return &r.DeletedAt; }},
    {"devicePath", [](ComputeAttachmentSpec& r) -> Slot { return &r.DevicePath; }},
};
constexpr Field<ComputeAttachmentStatus> kAttachmentStatusFields[] = {
    {"id", [](ComputeAttachmentStatus& r) -> Slot { return &r.ID; }},
    {"createdAt", [](ComputeAttachmentStatus& r) -> Slot { return &r.CreatedAt; }},
    {"updatedAt", [](ComputeAttachmentStatus& r) -> Slot { return &r.UpdatedAt; }},
    {"phase", [](ComputeAttachmentStatus& r) -> Slot { return &r.Phase; }},
};

// The argument serves only to choose the overload by record type, so that key() can visit
// whichever object is open and get its table; the pointer is never read.
std::span<const Field<ComputeVM>> fieldsOf(const ComputeVM*) { return kVMFields; }
std::span<const Field<VMSpec>> fieldsOf(const VMSpec*) { return kVMSpecFields; }
std::span<const Field<ComputeVMStatus>> fieldsOf(const ComputeVMStatus*) { return kVMStatusFields; }
std::span<const Field<ComputeAttachment>> fieldsOf(const ComputeAttachment*) {
  return kAttachmentFields;
}
std::span<const Field<ComputeAttachmentSpec>> fieldsOf(const ComputeAttachmentSpec*) {
  return kAttachmentSpecFields;
}
std::span<const Field<ComputeAttachmentStatus>> fieldsOf(const ComputeAttachmentStatus*) {
  return kAttachmentStatusFields;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether key spells name (ASCII) up to letter case. Besides the ASCII pairs,
// U+017F (long s) folds to 's' and U+212A (Kelvin sign) to 'k': the only
// other characters whose case folding reaches these letters.
bool keyMatches(std::string_view key, std::string_view name) {
  // i counts bytes of key, not letters, since a folded character takes two or three: against
  // diskId, a key written with a long s is seven bytes and i ends at 7. It cannot pass key.size(),
  // which would make substr throw, because it grows only by bytes that matched.
  size_t i = 0;
  for (char c : name) {
    const char want = lowerASCII(c);
    if (i < key.size() && lowerASCII(key[i]) == want) {
      i += 1;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Records of the list being read, as nlohmann's SAX events arrive in
// document order: a later member simply overwrites an earlier one.
template <typename Record>
class Decoder final : public nlohmann::json_sax<Json> {
 public:
  std::vector<Record> records;
  std::optional<Error> error;

  bool null() override {
    switch (where()) {
      case Where::kSkip:
      case Where::kTop:  // null is the empty list
        return true;
      case Where::kElement:
        // A null element still counts as a record, a default-constructed one, so [null, {}] gives
        // two records.
        records.emplace_back();
        return true;
      case Where::kMember:
        // Null gives the field its zero value; an optional becomes absent.
        std::visit(Overloaded{[](std::monostate) {}, [](auto* p) { *p = {}; }}, pending_);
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
    // The parser reports non-negative integers here. 9223372036854775808 is one above the int64_t
    // maximum and is refused before the cast would turn it negative; for a slot of another type
    // the cast value goes unused, as setInteger then skips it or reports the wrong type.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && wantsInteger()) {
      return notInteger(fmt::format("{}", value));
    }
    return setInteger(static_cast<int64_t>(value));
  }

  // Fractions and exponents are refused even when the value is whole (1.0, 1e3).
  bool number_float(number_float_t, const string_t& literal) override {
    if (where() != Where::kMember) return scalar("number");
    // An integer too large even for 64 unsigned bits, such as 18446744073709551616, also arrives
    // as a float, so the message quotes the literal rather than a rounded double.
    if (wantsInteger()) return notInteger(literal);
    return setScalar("number", [](auto*) { return false; });
  }

  bool string(string_t& value) override {
    if (where() != Where::kMember) return scalar("string");
    // Instantiated for each pointer type in Slot; only the two string ones assign, the others
    // return false and setScalar turns that into a type error.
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
        return fail("expected an array or null, got object");
      case Where::kElement:
        // The pointer into records stays valid while the frame lives: the next emplace_back, which
        // may move the elements, comes only after end_object has popped it.
        frames_.push_back({.object = &records.emplace_back()});
        return true;
      case Where::kMember:
        break;
    }
    // A new nested record type needs an arm here as well as entries in Slot, Object and fieldsOf;
    // without the arm, auto* refuses its objects.
    return std::visit(Overloaded{[&](std::monostate) {
                                   ++skipDepth_;
                                   return true;
                                 },
                                 [&](VMSpec* p) { return enter(p); },
                                 [&](ComputeVMStatus* p) { return enter(p); },
                                 [&](ComputeAttachmentSpec* p) { return enter(p); },
                                 [&](ComputeAttachmentStatus* p) { return enter(p); },
                                 [&](auto*) { return wrongType("object"); }},
                      pending_);
  }

  bool key(string_t& key) override {
    // Objects in an ignored value get no frame, so frames_.back() is still the record around them
    // and their keys would be looked up in the wrong table.
    if (skipDepth_ > 0) return true;
    // Cleared first, so that a key without a match leaves monostate and its value is ignored
    // rather than written to the previous member.
    pending_ = std::monostate{};
    pendingKey_ = {};
    std::visit(
        [&](auto* object) {
          for (const auto& field : fieldsOf(object)) {
            if (keyMatches(key, field.key)) {
              pending_ = field.slot(*object);
              // The table's spelling, not the document's: the literal outlives the parse, so the
              // view may be kept, and errors name the member in one fixed form.
              pendingKey_ = field.key;
              return;
            }
          }
        },
        frames_.back().object);
    return true;
  }

  bool end_object() override {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      // Back to the record around it, or to the list when the record itself ends. pending_ is
      // stale from here on, but the next key resets it before a value is read.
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
        return fail(fmt::format("record {}: expected an object, got array", records.size()));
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
  using Object = std::variant<Record*, VMSpec*, ComputeVMStatus*, ComputeAttachmentSpec*,
                              ComputeAttachmentStatus*>;
  struct Frame {
    Object object;
    std::string_view name = {};  // "" for the record itself, else its member key
  };
  enum class Where { kSkip, kTop, kElement, kMember };

  // The order of the tests matters: an ignored value sits inside an open record, so skipDepth_ has
  // to be asked before frames_. With no frame open, inList_ tells the gap between records from the
  // time before the list starts.
  Where where() const {
    if (skipDepth_ > 0) return Where::kSkip;
    if (!frames_.empty()) return Where::kMember;
    return inList_ ? Where::kElement : Where::kTop;
  }

  // A repeated nested member replaces the earlier one whole.
  template <typename Nested>
  bool enter(Nested* p) {
    *p = {};
    frames_.push_back({.object = p, .name = pendingKey_});
    return true;
  }

  // Returning false makes the parser stop, so no later event replaces the message.
  bool fail(std::string message) {
    error = Error(std::move(message));
    return false;
  }

  // A scalar outside any record member: fine in a skipped value, else wrong.
  bool scalar(std::string_view kind) {
    switch (where()) {
      case Where::kSkip:
        return true;
      case Where::kTop:
        return fail(fmt::format("expected an array or null, got {}", kind));
      case Where::kElement:
        return fail(fmt::format("record {}: expected an object, got {}", records.size(), kind));
      case Where::kMember:
        break;
    }
    return setScalar(kind, [](auto*) { return false; });
  }

  // Applies set to the pending slot; set returns false for a slot of another type.
  template <typename Setter>
  bool setScalar(std::string_view kind, Setter set) {
    if (std::holds_alternative<std::monostate>(pending_)) return true;
    bool ok = std::visit(Overloaded{[](std::monostate) { return true; }, set}, pending_);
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

  // Names the member for an error: with the spec frame on top and memoryMb pending it gives
  // spec.memoryMb, and for a member of the record itself just ownerId.
  std::string memberPath() const {
    std::string_view parent = frames_.back().name;
    std::string path = parent.empty() ? "" : std::string(parent) + ".";
    return path + std::string(pendingKey_);
  }

  bool notInteger(std::string_view literal) {
    // The index counts from zero, and start_object has already appended the open record, so the
    // first one gives 1 - 1 = 0. Messages about a refused element use size() itself, as nothing
    // was appended for it.
    return fail(fmt::format("record {}: {}: number {} is not a 64-bit integer", records.size() - 1,
                            memberPath(), literal));
  }

  bool wrongType(std::string_view kind) {
    std::string_view want =
        std::visit(Overloaded{[](std::monostate) { return "nothing"; },
                              [](std::string*) { return "a string"; },
                              [](std::optional<std::string>*) { return "a string"; },
                              [](int64_t*) { return "an integer"; },
                              [](std::optional<int64_t>*) { return "an integer"; },
                              [](auto*) { return "an object"; }},
                   pending_);
    return fail(fmt::format("record {}: {}: expected {}, got {}", records.size() - 1, memberPath(),
                            want, kind));
  }

  std::vector<Frame> frames_;  // the record, then the nested record being filled
  Slot pending_ = {};          // the member named by the last key
  std::string_view pendingKey_ = {};
  size_t skipDepth_ = 0;  // nesting inside an ignored member's value
  bool inList_ = false;
};

template <typename Record>
Result<std::vector<Record>> decodeList(std::string_view body) {
  Decoder<Record> decoder;
  try {
    // Not strict: parsing ends with the first complete value.
    bool ok = Json::sax_parse(body.begin(), body.end(), &decoder, Json::input_format_t::json,
                              /*strict=*/false);
    // False both for a syntax error and for a value the decoder refused; either way fail() has
    // left the message in decoder.error.
    if (!ok) {
      if (decoder.error) return std::unexpected(*decoder.error);
      return Fail("invalid JSON");
    }
  } catch (const Json::exception& ex) {
    return Fail("{}", ex.what());
  }
  // A member of a local is not moved on return by itself; without std::move the whole list would
  // be copied.
  return std::move(decoder.records);
}

// Members are added in the order they go out: ordered_json keeps insertion order, where plain json
// would sort the keys.
OrderedJson toJSON(const ComputeVM& vm) {
  OrderedJson spec = OrderedJson::object();
  spec["name"] = vm.Spec.Name;
  spec["memoryMb"] = vm.Spec.MemoryMb;
  spec["cpuCores"] = vm.Spec.CPUCores;
  spec["login"] = vm.Spec.Login;
  spec["password"] = vm.Spec.Password;
  const ComputeVMStatus& s = vm.Status;
  OrderedJson status = OrderedJson::object();
  status["id"] = s.ID;
  // Presence decides, not value: a Port holding 0 is still written. The time stamps have no absent
  // state, so for them empty stands for it.
  if (s.MemoryMb) status["memoryMb"] = *s.MemoryMb;
  if (s.CPUCores) status["cpuCores"] = *s.CPUCores;
  if (s.Port) status["port"] = *s.Port;
  if (!s.CreatedAt.empty()) status["createdAt"] = s.CreatedAt;
  if (!s.UpdatedAt.empty()) status["updatedAt"] = s.UpdatedAt;
  status["phase"] = s.Phase;
  OrderedJson out = OrderedJson::object();
  out["spec"] = std::move(spec);
  out["status"] = std::move(status);
  out["ownerId"] = vm.OwnerID;
  return out;
}

OrderedJson toJSON(const ComputeAttachment& att) {
  const ComputeAttachmentSpec& a = att.Spec;
  OrderedJson spec = OrderedJson::object();
  spec["vmId"] = a.VMID;
  spec["diskId"] = a.DiskID;
  // These three are optionals, so one that is present but empty is written as an empty string,
  // unlike the time stamps below.
  if (a.DeviceName) spec["deviceName"] = *a.DeviceName;
  if (a.DeletedAt) spec["deletedAt"] = *a.DeletedAt;
  if (a.DevicePath) spec["devicePath"] = *a.DevicePath;
  const ComputeAttachmentStatus& s = att.Status;
  OrderedJson status = OrderedJson::object();
  status["id"] = s.ID;
  if (!s.CreatedAt.empty()) status["createdAt"] = s.CreatedAt;
  if (!s.UpdatedAt.empty()) status["updatedAt"] = s.UpdatedAt;
  status["phase"] = s.Phase;
  OrderedJson out = OrderedJson::object();
  out["spec"] = std::move(spec);
  out["status"] = std::move(status);
  out["ownerId"] = att.OwnerID;
  return out;
}

template <typename Record>
Result<std::string> encodeList(std::span<const Record> records) {
  try {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    OrderedJson list = OrderedJson::array();
    for (const Record& r : records) list.push_back(toJSON(r));
    // Compact; invalid UTF-8 is replaced rather than refused, so one bad
    // byte never stops a whole report.
    return list.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const OrderedJson::exception& ex) {
    // Only the JSON library's exceptions become a failed Result; others, such as std::bad_alloc,
    // reach the caller.
    return Fail("{}", ex.what());
  }
}

}  // namespace

Result<std::vector<ComputeVM>> DecodeVMs(std::string_view body) {
  return decodeList<ComputeVM>(body);
}

Result<std::vector<ComputeAttachment>> DecodeAttachments(std::string_view body) {
  return decodeList<ComputeAttachment>(body);
}

Result<std::string> EncodeVMs(std::span<const ComputeVM> vms) { return encodeList(vms); }

Result<std::string> EncodeAttachments(std::span<const ComputeAttachment> atts) {
  return encodeList(atts);
}

}  // namespace compute::domain
