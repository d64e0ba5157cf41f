#include "attachment/attachment.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/ids.h"
#include "base/log.h"
#include "base/subprocess.h"
#include "domain/vm_dir.h"
#include "qmp/client.h"

namespace compute::attachment {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kClientTimeout = 10s;
constexpr auto kNodeRetryPause = 300ms;
constexpr int kNodeDelAttempts = 10;
constexpr std::string_view kQueryBlock = R"({"execute": "query-block"})";
constexpr std::string_view kQueryNodes =
    R"({"execute": "query-named-block-nodes", "arguments": {"flat": true}})";

std::string toSafeID(std::string_view id) {
  std::string safe(id);
  for (char& c : safe) {
    if (c == '-') c = '_';
  }
  return safe;
}

std::string nodeName(std::string_view diskID) { return "blk_" + toSafeID(diskID); }

std::string deviceID(std::string_view diskID) { return "hot_" + toSafeID(diskID); }

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The contents of a JSON string: quotation mark, reverse solidus and control
// characters escaped, every other byte unchanged.
std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The file name QEMU gets for path. QEMU reads a relative name with a colon
// before its first slash as a protocol ("nbd:...") or as inline block options
// ("json:{...}"); "./" in front keeps it a plain file name.
std::string qemuFileName(std::string_view path) {
  size_t at = path.find_first_of(":/");
  if (at != std::string_view::npos && path[at] == ':') return "./" + std::string(path);
  return std::string(path);
}

// Where the human monitor ends an unquoted argument.
bool isMonitorSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The drive_add options as the human monitor reads them. Doubled commas keep
// the file name one option value.
std::string driveOptions(const AttachArgs& a) {
  std::string opts = "file=";
  for (char c : qemuFileName(a.DevicePath)) {
    opts += c;
    if (c == ',') opts += ',';
  }
  opts += ",if=none,format=raw,node-name=" + nodeName(a.DiskName);
  bool spaced = false;
  for (char c : opts) spaced = spaced || isMonitorSpace(c);
  if (!spaced) return opts;
  // Unquoted, the monitor would cut the argument at the white space and
  // reject the rest; quoted, it keeps the whole name.
  std::string quoted = "\"";
  for (char c : opts) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

// The VM's directory, once both IDs passed the identifier rule.
Result<domain::VMDir> vmDir(const std::string& workDirRoot, const std::string& vmID,
                            const std::string& diskID) {
  Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot, vmID);
  if (!dir) return Wrap(dir.error(), "vm id");
  if (Result<> ok = base::CheckID(diskID); !ok) return Wrap(ok.error(), "disk id");
  return dir;
}

Result<> statSocket(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError(errno, "stat {}", path);
  return {};
}

// What the human monitor printed, from a reply {"return": "<text>"}; nullopt
// for a reply of any other shape.
std::optional<std::string> monitorOutput(std::string_view reply) {
  try {
    json doc = json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;
    auto ret = doc.find("return");
    if (ret == doc.end() || !ret->is_string()) return std::nullopt;
    return ret->get<std::string>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The file that block node `node` holds, as query-named-block-nodes reports
// it; nullopt when QEMU does not list the node with a file.
Result<std::optional<std::string>> nodeFile(qmp::Client& client, const std::string& node) {
  Result<std::string> reply = client.ExecuteCommand(kQueryNodes);
  if (!reply) return Wrap(reply.error(), "query-named-block-nodes");
  try {
    json doc = json::parse(*reply, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;
    auto ret = doc.find("return");
    if (ret == doc.end() || !ret->is_array()) return std::nullopt;
    for (const json& entry : *ret) {
      if (!entry.is_object()) continue;
      auto name = entry.find("node-name");
      if (name == entry.end() || !name->is_string() || name->get<std::string>() != node) continue;
      auto file = entry.find("file");
      if (file == entry.end() || !file->is_string()) return std::nullopt;
      return file->get<std::string>();
    }
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Whether QEMU took the drive. The monitor reports a refused drive_add as a
// plain return text, so anything but "OK" is a refusal, with one exception: a
// detach leaves the drive's node behind while the VM runs, and a node that
// holds the very file asked for is the drive wanted.
Result<bool> driveTaken(qmp::Client& client, const std::string& vmID, const AttachArgs& args,
                        std::string_view reply) {
  if (qmp::HasErrorMarker(reply)) return false;
  std::optional<std::string> printed = monitorOutput(reply);
  if (!printed) return false;
  std::string_view text = base::TrimSpace(*printed);
  if (text == "OK") return true;
  const std::string node = nodeName(args.DiskName);
  if (text != "Duplicate nodes with node-name='" + node + "'") return false;
  Result<std::optional<std::string>> file = nodeFile(client, node);
  if (!file) return std::unexpected(file.error());
  if (!*file) return false;
  if (**file != qemuFileName(args.DevicePath)) {
    base::LogWarn("leftover drive holds another file",
                  {{"vm", vmID}, {"node", node}, {"file", **file}});
    return false;
  }
  base::LogInfo("leftover drive reused", {{"vm", vmID}, {"node", node}});
  return true;
}

// Whether QEMU took the device: device_add prints nothing when it succeeds.
bool deviceTaken(std::string_view reply) {
  if (qmp::HasErrorMarker(reply)) return false;
  std::optional<std::string> printed = monitorOutput(reply);
  return printed && base::TrimSpace(*printed).empty();
}

}  // namespace

std::vector<std::string> BuildAttachCommands(const AttachArgs& a) {
  return {
      fmt::format(
          R"({{"execute": "human-monitor-command", "arguments": {{"command-line": "drive_add 0 {}"}}}})",
          jsonEscape(driveOptions(a))),
      fmt::format(
          R"({{"execute": "human-monitor-command", "arguments": {{"command-line": "device_add driver=virtio-blk-pci,drive={},id={}"}}}})",
          nodeName(a.DiskName), deviceID(a.DiskName)),
  };
}

Result<> AttachDisk(const std::string& workDirRoot, const std::string& vmID, const AttachArgs& args,
                    base::Clock& clock) {
  Result<domain::VMDir> dir = vmDir(workDirRoot, vmID, args.DiskName);
  if (!dir) return std::unexpected(dir.error());
  const std::string socket = dir->QMPSocket();
  if (Result<> ok = statSocket(socket); !ok) {
    return Wrap(ok.error(), "qmp socket not found: {}", socket);
  }
  base::LogInfo("attach disk", {{"vm", vmID}, {"disk", args.DiskName}});

  qmp::Client client = qmp::NewClient(socket, kClientTimeout, clock);
  if (Result<> ok = client.Connect(); !ok) return Wrap(ok.error(), "qmp connect");

  // Beyond the error marker, each reply is read for the monitor's refusal texts.
  Result<bool> done = client.ExecuteSequence(
      BuildAttachCommands(args), [&](size_t step, std::string_view reply) -> Result<bool> {
        if (step != 1) return !deviceTaken(reply);
        Result<bool> taken = driveTaken(client, vmID, args, reply);
        if (!taken) return std::unexpected(taken.error());
        return !*taken;
      });
  if (!done) return std::unexpected(done.error());
  if (!*done) return Fail("qmp sequence returned error response for attach {}", args.DiskName);
  client.Close();
  base::LogInfo("attach disk ok", {{"vm", vmID}, {"disk", args.DiskName}});
  return {};
}

Result<> DetachDisk(const std::string& workDirRoot, const std::string& vmID,
                    const std::string& diskName, base::Clock& clock) {
  Result<domain::VMDir> dir = vmDir(workDirRoot, vmID, diskName);
  if (!dir) return std::unexpected(dir.error());
  const std::string socket = dir->QMPSocket();
  if (!statSocket(socket)) {
    base::LogWarn("qmp socket missing, skipping detach", {{"socket", socket}});
    return {};
  }
  base::LogInfo("detach disk", {{"vm", vmID}, {"disk", diskName}});

  qmp::Client client = qmp::NewClient(socket, kClientTimeout, clock);
  if (Result<> ok = client.Connect(); !ok) return Wrap(ok.error(), "qmp connect");

  const std::string device = deviceID(diskName);
  Result<std::string> reply = client.ExecuteCommand(
      fmt::format(R"({{"execute": "device_del", "arguments": {{"id": "{}"}}}})", device));
  if (!reply) return Wrap(reply.error(), "device_del");
  if (qmp::HasErrorMarker(*reply)) {
    if (!contains(*reply, "DeviceNotFound") && !contains(*reply, "not found")) {
      return Fail("device_del failed: {}", *reply);
    }
    base::LogWarn("device already absent", {{"vm", vmID}, {"device", device}});
  }

  const std::string node = nodeName(diskName);
  const std::string nodeDel =
      fmt::format(R"({{"execute": "blockdev-del", "arguments": {{"node-name": "{}"}}}})", node);
  for (int attempt = 1;; ++attempt) {
    reply = client.ExecuteCommand(nodeDel);
    if (!reply) return Wrap(reply.error(), "blockdev-del");
    if (!qmp::HasErrorMarker(*reply)) {
      client.Close();
      base::LogInfo("detach disk ok", {{"vm", vmID}, {"disk", diskName}});
      return {};
    }
    // QEMU says "Failed to find node with node-name=..." for a node it does not have.
    if (contains(*reply, "Cannot find") || contains(*reply, "not found") ||
        contains(*reply, "Failed to find node")) {
      client.Close();
      base::LogWarn("blockdev already absent", {{"vm", vmID}, {"node", node}});
      return {};
    }
    if (!contains(*reply, "in use")) return Fail("blockdev-del failed: {}", *reply);
    if (attempt == kNodeDelAttempts) {
      client.Close();
      base::LogWarn(
          "blockdev still in use; treating as deferred cleanup (device_del queued, node will be "
          "freed on VM shutdown)",
          {{"vm", vmID}, {"node", node}});
      return {};
    }
    clock.Sleep(kNodeRetryPause);
  }
}

Result<bool> IsPlugged(const std::string& workDirRoot, const std::string& vmID,
                       const std::string& diskName, base::Clock& clock) {
  Result<domain::VMDir> dir = vmDir(workDirRoot, vmID, diskName);
  if (!dir) return std::unexpected(dir.error());
  qmp::Client client = qmp::NewClient(dir->QMPSocket(), kClientTimeout, clock);
  if (Result<> ok = client.Connect(); !ok) return Wrap(ok.error(), "qmp connect");
  Result<std::string> reply = client.ExecuteCommand(kQueryBlock);
  client.Close();
  if (!reply) return Wrap(reply.error(), "query-block");
  json doc = json::parse(*reply, nullptr, /*allow_exceptions=*/false);
  const json* list = nullptr;
  if (doc.is_object()) {
    auto ret = doc.find("return");
    if (ret != doc.end() && ret->is_array()) list = &*ret;
  }
  if (list == nullptr) return Fail("query-block failed: {}", *reply);
  // The device's own block backend: "/machine/peripheral/<id>/virtio-backend".
  const std::string backend = "/machine/peripheral/" + deviceID(diskName) + "/virtio-backend";
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    auto qdev = entry.find("qdev");
    if (qdev == entry.end() || !qdev->is_string() || qdev->get<std::string>() != backend) continue;
    auto inserted = entry.find("inserted");
    return inserted != entry.end() && inserted->is_object();
  }
  return false;
}

}  // namespace compute::attachment
