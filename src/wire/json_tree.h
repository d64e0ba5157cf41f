// The report as the agent used to write it: nlohmann's ordered document tree
// built from the Shape tables, then dumped. The agent no longer calls it; the
// tests, the differential fuzzer and the benchmarks hold EncodeList equal to it
// byte for byte. Include it only there: it brings in the whole JSON library.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <type_traits>

#include "domain/shape.h"

namespace compute::wire::json_tree {

inline nlohmann::ordered_json ToTree(const std::string& v) { return v; }
inline nlohmann::ordered_json ToTree(int64_t v) { return v; }

template <domain::Shaped T>
nlohmann::ordered_json ToTree(const T& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  domain::ForEachField<T>([&](const auto& field) {
    const auto& member = value.*field.member;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (requires { member.has_value(); }) {
      if (member) out[field.json] = ToTree(*member);
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (field.omit != domain::Omit::kIfEmpty || !member.empty()) out[field.json] = ToTree(member);
    } else {
      out[field.json] = ToTree(member);
    }
  });
  return out;
}

// The compact array, invalid UTF-8 replaced by U+FFFD.
template <domain::Shaped R>
std::string EncodeList(std::span<const R> records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const R& r : records) list.push_back(ToTree(r));
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace compute::wire::json_tree
