#include "config/config.h"

#include <functional>
#include <optional>
#include <string_view>

#include "base/file.h"
#include "base/yaml.h"

namespace compute::config {
namespace {

using base::yaml::Node;

std::string_view kindName(const Node& n) {
  return n.kind == Node::Kind::kMapping    ? "a mapping"
         : n.kind == Node::Kind::kSequence ? "a list"
                                           : "a scalar";
}

// A text field: any scalar; null leaves it empty.
Result<> readText(const Node& n, std::string_view key, std::string& out) {
  if (n.kind != Node::Kind::kScalar) {
    return Fail("{}: {} cannot hold {}", n.Where(), key, kindName(n));
  }
  out = n.IsNull() ? std::string() : n.value;
  return {};
}

Result<> readInt(const Node& n, std::string_view key, int64_t& out) {
  if (n.IsNull()) {
    out = 0;
    return {};
  }
  Result<int64_t> v = base::yaml::ToInt64(n);
  if (!v) return Wrap(v.error(), "{}", key);
  out = *v;
  return {};
}

// Walks a mapping (null counts as empty) and hands each known key's value to
// its reader; unknown keys are skipped with whatever they hold.
Result<> readMapping(const Node& n, std::string_view what,
                     const std::function<Result<>(std::string_view, const Node&)>& field) {
  if (n.IsNull()) return {};
  if (n.kind != Node::Kind::kMapping) {
    return Fail("{}: {} must be a mapping, not {}", n.Where(), what, kindName(n));
  }
  for (const auto& [key, value] : n.entries) {
    if (key.kind != Node::Kind::kScalar) continue;
    if (auto r = field(key.value, value); !r) return r;
  }
  return {};
}

Result<Config> decode(const Node& root) {
  Config cfg;
  auto vm = [&](std::string_view key, const Node& v) -> Result<> {
    if (key == "baseImagePath") return readText(v, "vm.baseImagePath", cfg.VM.BaseImagePath);
    if (key == "workDirRoot") return readText(v, "vm.workDirRoot", cfg.VM.WorkDirRoot);
    return {};
  };
  auto cpl = [&](std::string_view key, const Node& v) -> Result<> {
    if (key == "serviceUrl") return readText(v, "cpl.serviceUrl", cfg.CPL.ServiceURL);
    if (key == "syncIntervalMs") return readInt(v, "cpl.syncIntervalMs", cfg.CPL.SyncIntervalMs);
    if (key == "serviceToken") return readText(v, "cpl.serviceToken", cfg.CPL.ServiceToken);
    return {};
  };
  auto top = [&](std::string_view key, const Node& v) -> Result<> {
    if (key == "vm") return readMapping(v, "vm", vm);
    if (key == "cpl") return readMapping(v, "cpl", cpl);
    return {};
  };
  if (auto r = readMapping(root, "the configuration", top); !r) return std::unexpected(r.error());
  return cfg;
}

Result<> validate(const Config& cfg) {
  if (cfg.CPL.SyncIntervalMs < 1) return Fail("cpl.syncIntervalMs must be > 0");
  if (cfg.CPL.SyncIntervalMs > kMaxSyncIntervalMs) {
    return Fail("cpl.syncIntervalMs must be at most {}", kMaxSyncIntervalMs);
  }
  if (cfg.VM.BaseImagePath.empty()) return Fail("vm.baseImagePath must be set");
  if (cfg.VM.WorkDirRoot.empty()) return Fail("vm.workDirRoot must be set");
  return {};
}

}  // namespace

Result<Config> Parse(std::string_view text) {
  Result<std::optional<Node>> doc = base::yaml::ParseFirstDocument(text);
  if (!doc) return Wrap(doc.error(), "parse config");
  Config cfg;
  if (*doc) {
    Result<Config> decoded = decode(**doc);
    if (!decoded) return Wrap(decoded.error(), "parse config");
    cfg = *decoded;
  }
  if (auto r = validate(cfg); !r) return std::unexpected(r.error());
  return cfg;
}

Result<Config> Load(const std::string& path) {
  Result<std::string> text = base::ReadFile(path);
  if (!text) return Wrap(text.error(), "read config");
  return Parse(*text);
}

}  // namespace compute::config
