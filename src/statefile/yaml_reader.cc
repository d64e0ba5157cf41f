/*
 * Turns the text of a state file into records, trying ReadWrittenList first and walking libyaml's
 * events when that declines. In the full read, unmarshal takes the list item by item and
 * readMember finds the member for each key through the record type's field table, calling itself
 * for nested mappings. All of them advance the same Events stream, and the first error ends the
 * read and drops the records gathered so far.
 */
#include "statefile/yaml_reader.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/yaml.h"
#include "statefile/fast_reader.h"

namespace compute::statefile {
namespace {

using base::yaml::Events;
using base::yaml::EventType;
using base::yaml::Fields;

// Reads the value of key into the member of obj that the key names, for use
// inside ReadMapping; paths in errors start with prefix.
template <domain::Shaped T>
Result<bool> readMember(Events& ev, const std::string& prefix, std::string_view key, T& obj) {
  Fields fields(ev, prefix, key);
  // Every field of T is offered in turn, without stopping at a match; Done gives the outcome once
  // the loop is over.
  domain::ForEachField<T>([&](const auto& field) {
    auto& member = obj.*field.member;
    if constexpr (domain::Shaped<std::remove_cvref_t<decltype(member)>>) {
      fields.Struct(field.yaml, [&](std::string_view k) {
        // With prefix "record 1 " and the field spec this gives "record 1 spec.", so an error at
        // its memorymb names "record 1 spec.memorymb".
        const std::string nested = fmt::format("{}{}.", prefix, field.yaml);
        return readMember(ev, nested, k, member);
      });
    } else {
      fields.Field(field.yaml, member);
    }
  });
  return fields.Done();
}

template <typename Record>
Result<std::vector<Record>> unmarshal(std::string_view text) {
  std::vector<Record> out;
  Result<> read = base::yaml::ReadFirstDocument(text, [&](Events& ev) -> Result<> {
    // Tested before the kind, since a null is a scalar and would be refused below; out stays empty
    // and the read succeeds.
    if (ev.null()) return {};
    if (ev.type() != EventType::kSequenceStart) {
      return base::yaml::WrongKind(ev, "document", "a list of records");
    }
    while (true) {
      if (Result<> r = ev.Next(); !r) return r;
      if (ev.type() == EventType::kSequenceEnd) return {};
      // Starts from zero values for each item. A null item skips both branches below and is still
      // pushed, so it counts as a record and later record numbers keep matching the list.
      Record record;
      if (ev.type() == EventType::kMappingStart) {
        // Counts from one: with two records in out, the next is "record 3 ". The trailing space
        // parts it from the field path.
        std::string prefix = fmt::format("record {} ", out.size() + 1);
        Result<> r = base::yaml::ReadMapping(
            ev, [&](std::string_view key) { return readMember(ev, prefix, key, record); });
        if (!r) return r;
      } else if (!ev.null()) {
        return base::yaml::WrongKind(ev, fmt::format("record {}", out.size() + 1), "a mapping");
      }
      out.push_back(std::move(record));
    }
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace

template <domain::Shaped R>
Result<std::vector<R>> UnmarshalList(std::string_view text, ReadPath& path) {
  // The agent's own files take the quick reader; it declines anything else,
  // so every reading rule and error stays the full reader's.
  if (std::optional<std::vector<R>> written = ReadWrittenList<R>(text)) {
    path = ReadPath::kWrittenLayout;
    return std::move(*written);
  }
  // Set before reading, so path says kFull even when the full reader returns an error.
  path = ReadPath::kFull;
  return unmarshal<R>(text);
}

template <domain::Shaped R>
Result<std::vector<R>> UnmarshalList(std::string_view text) {
  ReadPath path = ReadPath::kFull;
  return UnmarshalList<R>(text, path);
}

template Result<std::vector<domain::ComputeVM>> UnmarshalList(std::string_view);
template Result<std::vector<domain::ComputeAttachment>> UnmarshalList(std::string_view);
// Goes round ReadWrittenList, so that a comparison of the two readers never sets the quick one
// against itself.
template <domain::Shaped R>
Result<std::vector<R>> UnmarshalListFull(std::string_view text) {
  return unmarshal<R>(text);
}

template Result<std::vector<domain::ComputeVM>> UnmarshalListFull(std::string_view);
template Result<std::vector<domain::ComputeAttachment>> UnmarshalListFull(std::string_view);
template Result<std::vector<domain::ComputeVM>> UnmarshalList(std::string_view, ReadPath&);
template Result<std::vector<domain::ComputeAttachment>> UnmarshalList(std::string_view, ReadPath&);

}  // namespace compute::statefile
