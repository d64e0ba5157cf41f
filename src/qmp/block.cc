/*
 * Sends query-block over a client that is already connected and turns the returned array into
 * BlockBackend records, in the order of the reply.
 */
#include "qmp/block.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/quote.h"
#include "qmp/reply.h"

namespace compute::qmp {
namespace {

using nlohmann::json;

constexpr std::string_view kQueryBlock = R"({"execute": "query-block"})";

// A member that is absent, null or not a string reads as empty, so one odd entry does not fail the
// whole list.
std::string textMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::vector<BlockBackend>> QueryBlock(Client& client) {
  Result<std::string> reply = client.ExecuteCommand(kQueryBlock);
  if (!reply) return Wrap(reply.error(), "query-block");
  json doc = ParseReply(*reply);
  const json* list = nullptr;
  if (doc.is_object()) {
    auto ret = doc.find("return");
    if (ret != doc.end() && ret->is_array()) list = &*ret;
  }
  // An error reply has no return array, so it ends here too and is quoted in the message.
  if (list == nullptr) return Fail("query-block failed: {}", base::Excerpt(*reply));
  std::vector<BlockBackend> out;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    BlockBackend b = {.name = textMember(entry, "device"), .qdev = textMember(entry, "qdev")};
    auto inserted = entry.find("inserted");
    if (inserted != entry.end() && inserted->is_object()) {
      b.node = textMember(*inserted, "node-name");
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace compute::qmp
