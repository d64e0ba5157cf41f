// Walks each record's table through all four codecs: JSON in and out, the
// state file in and out. A member whose line is missing from a codec's path,
// or whose key one side spells differently, fails here.
#include "domain/shape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "statefile/yaml_reader.h"
#include "statefile/yaml_writer.h"
#include "wire/json.h"

namespace compute {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;
using domain::Omit;
using domain::Shaped;

// One leaf member of a record, reached through its table.
struct Leaf {
  std::string jsonPath;  // "status.port"
  std::string yamlKey;   // "port"
  Omit omit = Omit::kNever;
};

// Calls fn(leaf, member) for every leaf member of obj, nested ones included.
template <Shaped T, typename Fn>
void forEachLeaf(T& obj, const std::string& prefix, Fn& fn) {
  domain::ForEachField<T>([&](const auto& field) {
    auto& member = obj.*field.member;
    if constexpr (Shaped<std::remove_cvref_t<decltype(member)>>) {
      forEachLeaf(member, prefix + std::string(field.json) + ".", fn);
    } else {
      fn(Leaf{prefix + std::string(field.json), std::string(field.yaml), field.omit}, member);
    }
  });
}

// Sets a member to a value no other member gets.
struct Distinct {
  int next = 1;
  void operator()(const Leaf& leaf, std::string& v) {
    v = "v" + std::to_string(next++) + leaf.yamlKey;
  }
  void operator()(const Leaf& leaf, std::optional<std::string>& v) {
    v = "v" + std::to_string(next++) + leaf.yamlKey;
  }
  void operator()(const Leaf&, int64_t& v) { v = 1000 + next++; }
  void operator()(const Leaf&, std::optional<int64_t>& v) { v = 1000 + next++; }
};

// Whether the first record of a JSON list has a member at a dotted path.
bool hasMember(const std::string& json, const std::string& path) {
  nlohmann::json node = nlohmann::json::parse(json).at(0);
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? dot : dot - start);
    if (!node.is_object() || !node.contains(key)) return false;
    node = node.at(key);
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

template <Shaped R>
void expectRoundTrips(const R& record, const std::string& what) {
  SCOPED_TRACE(what);
  const std::vector<R> list = {record};
  Result<std::string> json = wire::EncodeList<R>(list);
  ASSERT_TRUE(json) << json.error().message();
  Result<std::vector<R>> fromJSON = wire::DecodeList<R>(*json);
  ASSERT_TRUE(fromJSON) << fromJSON.error().message();
  EXPECT_EQ(*fromJSON, list) << *json;

  Result<std::string> yaml = statefile::MarshalList(list);
  ASSERT_TRUE(yaml) << yaml.error().message();
  Result<std::vector<R>> fromYAML = statefile::UnmarshalList<R>(*yaml);
  ASSERT_TRUE(fromYAML) << fromYAML.error().message();
  EXPECT_EQ(*fromYAML, list) << *yaml;
}

// Every member alone, then all of them at once, through both forms; and each
// key where its table line says it goes.
template <Shaped R>
void walkTable() {
  R zero;
  std::vector<Leaf> leaves;
  auto collect = [&](const Leaf& leaf, auto&) { leaves.push_back(leaf); };
  forEachLeaf(zero, "", collect);
  ASSERT_FALSE(leaves.empty());

  for (size_t i = 0; i < leaves.size(); ++i) {
    R one;
    Distinct distinct;
    size_t at = 0;
    auto setOne = [&](const Leaf& leaf, auto& member) {
      if (at++ == i) distinct(leaf, member);
    };
    forEachLeaf(one, "", setOne);
    ASSERT_NE(one, zero) << leaves[i].jsonPath;
    expectRoundTrips(one, leaves[i].jsonPath);

    const std::string json = wire::EncodeList<R>(std::vector<R>{one}).value();
    EXPECT_TRUE(hasMember(json, leaves[i].jsonPath)) << json;
    const std::string yaml = statefile::MarshalList(std::vector<R>{one}).value();
    EXPECT_NE(yaml.find(" " + leaves[i].yamlKey + ": "), std::string::npos) << yaml;
  }

  R all;
  Distinct distinct;
  forEachLeaf(all, "", distinct);
  expectRoundTrips(all, "every member set");

  // The zero record: only what may not be left out is on the wire.
  const std::string json = wire::EncodeList<R>(std::vector<R>{zero}).value();
  for (const Leaf& leaf : leaves) {
    EXPECT_EQ(hasMember(json, leaf.jsonPath), leaf.omit == Omit::kNever)
        << leaf.jsonPath << " in " << json;
  }
  expectRoundTrips(zero, "zero record");
}

TEST(RecordShape, EveryVMMemberRoundTripsThroughJSONAndTheStateFile) { walkTable<ComputeVM>(); }

TEST(RecordShape, EveryAttachmentMemberRoundTripsThroughJSONAndTheStateFile) {
  walkTable<ComputeAttachment>();
}

}  // namespace
}  // namespace compute
