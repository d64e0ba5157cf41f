#include "store/yaml_reader.h"

#include <fmt/format.h>
#include <yaml.h>

#include <charconv>
#include <functional>
#include <optional>
#include <unordered_set>

#include "base/quote.h"

namespace compute::store {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;

// The parser's events, one at a time; the current one is freed on the next.
class Events {
 public:
  explicit Events(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~Events() {
    clear();
    if (ready_) yaml_parser_delete(&parser_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  Result<> Next() {
    clear();
    if (!ready_) return Fail("yaml parser: out of memory");
    if (yaml_parser_parse(&parser_, &event_) == 0) return std::unexpected(syntaxError());
    has_ = true;
    return {};
  }
  yaml_event_type_t type() const { return event_.type; }
  std::string_view scalar() const {
    return {reinterpret_cast<const char*>(event_.data.scalar.value), event_.data.scalar.length};
  }
  std::string_view tag() const {
    const char* t = reinterpret_cast<const char*>(event_.data.scalar.tag);
    return t == nullptr ? std::string_view() : std::string_view(t);
  }
  bool plain() const { return event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE; }
  // Plain null words without a tag, or anything tagged !!null.
  bool null() const {
    if (type() != YAML_SCALAR_EVENT) return false;
    if (tag() == YAML_NULL_TAG) return true;
    std::string_view s = scalar();
    return tag().empty() && plain() &&
           (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL");
  }
  // An error at the current event's position.
  std::unexpected<Error> Failure(std::string_view what) const {
    return Fail("line {} column {}: {}", event_.start_mark.line + 1, event_.start_mark.column + 1,
                what);
  }

 private:
  void clear() {
    if (has_) yaml_event_delete(&event_);
    has_ = false;
  }
  Error syntaxError() const {
    const yaml_parser_t& p = parser_;
    const char* problem = p.problem != nullptr ? p.problem : "unknown error";
    switch (p.error) {
      case YAML_MEMORY_ERROR:
        return Error("out of memory");
      case YAML_READER_ERROR:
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
    if (p.context != nullptr) {
      msg += fmt::format(" ({} at line {} column {})", p.context, p.context_mark.line + 1,
                         p.context_mark.column + 1);
    }
    return Error(msg);
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ready_ = false;
  bool has_ = false;
};

std::string_view kindName(yaml_event_type_t type) {
  switch (type) {
    case YAML_SEQUENCE_START_EVENT:
      return "a list";
    case YAML_MAPPING_START_EVENT:
      return "a mapping";
    default:
      return "a scalar";
  }
}

std::unexpected<Error> wrongKind(const Events& ev, std::string_view path, std::string_view want) {
  return ev.Failure(fmt::format("{}: expected {}, found {}", path, want, kindName(ev.type())));
}

// Adds key to the keys seen in one mapping; a repeat fails.
Result<> checkKey(const Events& ev, std::unordered_set<std::string>& seen, std::string_view key) {
  if (!seen.emplace(key).second) {
    return ev.Failure(fmt::format("mapping key {} already defined", base::Quote(key)));
  }
  return {};
}

// Moves past the node that starts at the current event, to its last event.
// Not recursive, so no nesting depth can exhaust the stack.
Result<> skipNode(Events& ev) {
  struct Frame {
    bool mapping = false;
    bool atKey = true;
    std::unordered_set<std::string> keys = {};
  };
  std::vector<Frame> open;
  auto childDone = [&](bool scalar) -> Result<> {
    if (open.empty() || !open.back().mapping) return {};
    Frame& f = open.back();
    if (f.atKey && scalar) {
      if (Result<> r = checkKey(ev, f.keys, ev.scalar()); !r) return r;
    }
    f.atKey = !f.atKey;
    return {};
  };
  do {
    if (!open.empty()) {
      if (Result<> r = ev.Next(); !r) return r;
    }
    switch (ev.type()) {
      case YAML_ALIAS_EVENT:
        return ev.Failure("aliases are not supported");
      case YAML_SCALAR_EVENT:
        if (Result<> r = childDone(true); !r) return r;
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        open.push_back(Frame{.mapping = ev.type() == YAML_MAPPING_START_EVENT});
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open.pop_back();
        if (Result<> r = childDone(false); !r) return r;
        break;
      default:
        return ev.Failure("unexpected event");
    }
  } while (!open.empty());
  return {};
}

// Reads the mapping that starts at the current event; onKey reads the value
// of a key it knows (the value's first event is current) and returns false for
// one it does not, whose value is then skipped.
Result<> readMapping(Events& ev, const std::function<Result<bool>(std::string_view)>& onKey) {
  std::unordered_set<std::string> seen;
  while (true) {
    if (Result<> r = ev.Next(); !r) return r;
    if (ev.type() == YAML_MAPPING_END_EVENT) return {};
    if (ev.type() != YAML_SCALAR_EVENT) {
      // A complex key names no field: skip it and its value.
      if (Result<> r = skipNode(ev); !r) return r;
      if (Result<> r = ev.Next(); !r) return r;
      if (Result<> r = skipNode(ev); !r) return r;
      continue;
    }
    std::string key(ev.scalar());
    if (Result<> r = checkKey(ev, seen, key); !r) return r;
    if (Result<> r = ev.Next(); !r) return r;
    Result<bool> known = onKey(key);
    if (!known) return std::unexpected(known.error());
    if (!*known) {
      if (Result<> r = skipNode(ev); !r) return r;
    }
  }
}

// A nested mapping such as spec or status; null leaves it at its zero value.
Result<> readStruct(Events& ev, std::string_view path,
                    const std::function<Result<bool>(std::string_view)>& onKey) {
  if (ev.type() == YAML_ALIAS_EVENT) return ev.Failure("aliases are not supported");
  if (ev.null()) return {};
  if (ev.type() != YAML_MAPPING_START_EVENT) return wrongKind(ev, path, "a mapping");
  return readMapping(ev, onKey);
}

// A text: any scalar but null, taken as written.
Result<> readText(Events& ev, std::string_view path, std::optional<std::string>& out) {
  if (ev.type() == YAML_ALIAS_EVENT) return ev.Failure("aliases are not supported");
  if (ev.type() != YAML_SCALAR_EVENT) return wrongKind(ev, path, "a text");
  if (ev.null()) {
    out.reset();
  } else {
    out = std::string(ev.scalar());
  }
  return {};
}

Result<> readText(Events& ev, std::string_view path, std::string& out) {
  std::optional<std::string> text;
  if (Result<> r = readText(ev, path, text); !r) return r;
  out = text.value_or(std::string());
  return {};
}

// The integer forms of YAML's core schema: decimal with an optional sign,
// 0o octal and 0x hexadecimal.
std::optional<int64_t> parseInt(std::string_view s, bool& outOfRange) {
  int base = 10;
  std::string_view digits = s;
  if (s.starts_with("0o") || s.starts_with("0x")) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
  } else if (s.starts_with("+")) {
    digits = s.substr(1);
  }
  if (digits.empty() || digits[0] == '+' || (base != 10 && digits[0] == '-')) return {};
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (end != digits.data() + digits.size()) return {};
  if (ec == std::errc::result_out_of_range) {
    outOfRange = true;
    return {};
  }
  if (ec != std::errc()) return {};
  return value;
}

// An integer: a plain scalar without a tag, or one tagged !!int.
Result<> readInt(Events& ev, std::string_view path, std::optional<int64_t>& out) {
  if (ev.type() == YAML_ALIAS_EVENT) return ev.Failure("aliases are not supported");
  if (ev.type() != YAML_SCALAR_EVENT) return wrongKind(ev, path, "an integer");
  if (ev.null()) {
    out.reset();
    return {};
  }
  bool outOfRange = false;
  std::optional<int64_t> value;
  if ((ev.tag().empty() && ev.plain()) || ev.tag() == YAML_INT_TAG) {
    value = parseInt(ev.scalar(), outOfRange);
  }
  if (outOfRange) {
    return ev.Failure(fmt::format("{}: integer {} out of range", path, ev.scalar()));
  }
  if (!value) {
    return ev.Failure(
        fmt::format("{}: expected an integer, found text {}", path, base::Quote(ev.scalar())));
  }
  out = value;
  return {};
}

Result<> readInt(Events& ev, std::string_view path, int64_t& out) {
  std::optional<int64_t> value;
  if (Result<> r = readInt(ev, path, value); !r) return r;
  out = value.value_or(0);
  return {};
}

// Binds the keys of one mapping to fields: the chain reads the value of the
// key at hand into the field of that name; Done says whether one matched.
class Fields {
 public:
  using OnKey = std::function<Result<bool>(std::string_view)>;

  Fields(Events& ev, std::string prefix, std::string_view key)
      : ev_(ev), prefix_(std::move(prefix)), key_(key) {}
  template <typename T>
  Fields& Field(std::string_view name, T& target) {
    if (take(name)) {
      std::string path = prefix_ + std::string(name);
      if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, std::optional<int64_t>>) {
        result_ = readInt(ev_, path, target);
      } else {
        result_ = readText(ev_, path, target);
      }
    }
    return *this;
  }
  // A nested mapping whose keys go to onKey.
  Fields& Struct(std::string_view name, const OnKey& onKey) {
    if (take(name)) result_ = readStruct(ev_, prefix_ + std::string(name), onKey);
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

  Events& ev_;
  std::string prefix_;
  std::string_view key_;
  bool matched_ = false;
  Result<> result_;
};

Result<> readRecord(Events& ev, const std::string& prefix, ComputeVM& vm) {
  return readMapping(ev, [&](std::string_view key) {
    return Fields(ev, prefix, key)
        .Struct("spec",
                [&](std::string_view k) {
                  return Fields(ev, prefix + "spec.", k)
                      .Field("name", vm.Spec.Name)
                      .Field("memorymb", vm.Spec.MemoryMb)
                      .Field("cpucores", vm.Spec.CPUCores)
                      .Field("login", vm.Spec.Login)
                      .Field("password", vm.Spec.Password)
                      .Done();
                })
        .Struct("status",
                [&](std::string_view k) {
                  return Fields(ev, prefix + "status.", k)
                      .Field("id", vm.Status.ID)
                      .Field("memorymb", vm.Status.MemoryMb)
                      .Field("cpucores", vm.Status.CPUCores)
                      .Field("port", vm.Status.Port)
                      .Field("createdat", vm.Status.CreatedAt)
                      .Field("updatedat", vm.Status.UpdatedAt)
                      .Field("phase", vm.Status.Phase)
                      .Done();
                })
        .Field("ownerid", vm.OwnerID)
        .Done();
  });
}

Result<> readRecord(Events& ev, const std::string& prefix, ComputeAttachment& a) {
  return readMapping(ev, [&](std::string_view key) {
    return Fields(ev, prefix, key)
        .Struct("spec",
                [&](std::string_view k) {
                  return Fields(ev, prefix + "spec.", k)
                      .Field("vmid", a.Spec.VMID)
                      .Field("diskid", a.Spec.DiskID)
                      .Field("devicename", a.Spec.DeviceName)
                      .Field("deletedat", a.Spec.DeletedAt)
                      .Field("devicepath", a.Spec.DevicePath)
                      .Done();
                })
        .Struct("status",
                [&](std::string_view k) {
                  return Fields(ev, prefix + "status.", k)
                      .Field("id", a.Status.ID)
                      .Field("createdat", a.Status.CreatedAt)
                      .Field("updatedat", a.Status.UpdatedAt)
                      .Field("phase", a.Status.Phase)
                      .Done();
                })
        .Field("ownerid", a.OwnerID)
        .Done();
  });
}

template <typename Record>
Result<std::vector<Record>> unmarshal(std::string_view text) {
  Events ev(text);
  if (Result<> r = ev.Next(); !r) return std::unexpected(r.error());  // stream start
  if (Result<> r = ev.Next(); !r) return std::unexpected(r.error());
  if (ev.type() == YAML_STREAM_END_EVENT) return {};  // nothing but comments or blanks
  if (Result<> r = ev.Next(); !r) return std::unexpected(r.error());  // the root node
  std::vector<Record> out;
  if (ev.type() == YAML_ALIAS_EVENT) return ev.Failure("aliases are not supported");
  if (!ev.null()) {
    if (ev.type() != YAML_SEQUENCE_START_EVENT) {
      return wrongKind(ev, "document", "a list of records");
    }
    while (true) {
      if (Result<> r = ev.Next(); !r) return std::unexpected(r.error());
      if (ev.type() == YAML_SEQUENCE_END_EVENT) break;
      std::string where = fmt::format("record {}", out.size() + 1);
      Record record;
      if (ev.type() == YAML_ALIAS_EVENT) return ev.Failure("aliases are not supported");
      if (ev.type() == YAML_MAPPING_START_EVENT) {
        if (Result<> r = readRecord(ev, where + " ", record); !r) {
          return std::unexpected(r.error());
        }
      } else if (!ev.null()) {
        return wrongKind(ev, where, "a mapping");
      }
      out.push_back(std::move(record));
    }
  }
  if (Result<> r = ev.Next(); !r) return std::unexpected(r.error());  // document end
  // One event more: a second document is ignored, but junk after the first
  // document's root is a syntax error.
  if (Result<> r = ev.Next(); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

Result<std::vector<ComputeVM>> UnmarshalVMs(std::string_view text) {
  return unmarshal<ComputeVM>(text);
}

Result<std::vector<ComputeAttachment>> UnmarshalAttachments(std::string_view text) {
  return unmarshal<ComputeAttachment>(text);
}

}  // namespace compute::store
