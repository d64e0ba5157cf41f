#include "attachment/attachment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "domain/disk.h"
#include "domain/vm_dir.h"
#include "qmp/block.h"
#include "qmp/client.h"
#include "qmp/reply.h"
#include "text/json_string.h"

namespace compute::attachment {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kClientTimeout = 10s;
constexpr auto kNodeRetryPause = 300ms;
constexpr int kNodeDelAttempts = 10;
constexpr std::string_view kQueryNodes =
    R"({"execute": "query-named-block-nodes", "arguments": {"flat": true}})";

// The file name QEMU gets for path. QEMU reads a relative name with a colon
// before its first slash as a protocol ("nbd:...") or as inline block options
// ("json:{...}"); "./" in front keeps it a plain file name.
std::string qemuFileName(std::string_view path) {
  size_t at = path.find_first_of(":/");
  if (at != std::string_view::npos && path[at] == ':') return "./" + std::string(path);
  return std::string(path);
}

// The device path of the disk to attach; absent is empty.
std::string devicePath(const AttachArgs& a) { return a.Disk.DevicePath.value_or(std::string()); }

// Where the human monitor ends an unquoted argument.
bool isMonitorSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The drive_add options as the human monitor reads them. Doubled commas keep
// the file name one option value.
std::string driveOptions(const AttachArgs& a) {
  std::string opts = "file=" + domain::OptionValue(qemuFileName(devicePath(a)));
  opts += ",if=none,format=raw,node-name=" + domain::DiskNamesOf(a.Disk).Node;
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

// A member of obj that is a text, or "" when it is absent or of another type.
std::string textMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

using Backend = qmp::BlockBackend;

// The file that block node `node` holds, as query-named-block-nodes reports
// it; nullopt when QEMU does not list the node with a file.
Result<std::optional<std::string>> nodeFile(qmp::Client& client, const std::string& node) {
  Result<std::string> reply = client.ExecuteCommand(kQueryNodes);
  if (!reply) return Wrap(reply.error(), "query-named-block-nodes");
  try {
    json doc = qmp::ParseReply(*reply);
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
// plain return text, with no class to judge by, so its English is read:
// anything but "OK" is a refusal, with one exception. A drive can be left
// behind (an attach whose device step failed, a detach that could not delete
// it, an agent before drive_del), and one that holds the very file asked for
// is the drive wanted. One that holds another file must not be plugged in
// under the disk's name: the attach fails.
Result<bool> driveTaken(qmp::Client& client, const AttachArgs& args, std::string_view reply) {
  const std::string& vmID = args.Disk.VMID;
  const qmp::Reply judged = qmp::ReadReply(reply);
  if (judged.Refused() || !judged.Printed) return false;
  std::string_view text = base::TrimSpace(*judged.Printed);
  if (text == "OK") return true;
  const std::string node = domain::DiskNamesOf(args.Disk).Node;
  if (text != "Duplicate nodes with node-name='" + node + "'") return false;
  Result<std::optional<std::string>> file = nodeFile(client, node);
  if (!file) return std::unexpected(file.error());
  if (!*file) return false;
  if (**file != qemuFileName(devicePath(args))) {
    base::LogWarn("leftover drive holds another file",
                  {{"vm", vmID}, {"node", node}, {"file", base::Excerpt(**file)}});
    return false;
  }
  base::LogInfo("leftover drive reused", {{"vm", vmID}, {"node", node}});
  return true;
}

// Fails the attach while the disk's device is still in the VM: device_add
// would refuse its ID, and a drive added first would hold the file for nothing.
// Returns the VM's block backends.
Result<std::vector<Backend>> checkDeviceGone(qmp::Client& client, const domain::DiskNames& names) {
  Result<std::vector<Backend>> backends = qmp::QueryBlock(client);
  if (!backends) return std::unexpected(backends.error());
  const std::string prefix = names.DeviceQOM + "/";
  for (const Backend& b : *backends) {
    if (b.qdev.starts_with(prefix)) {
      return Fail("device {} is still in the vm: the guest has not released it", names.Device);
    }
  }
  return backends;
}

// What tags the fd sets handed over for a disk, so that they can be found
// again, also by an agent started later.
std::string fdSetTag(std::string_view diskID) { return "disk " + std::string(diskID); }

// Hands fd to QEMU, tagged for the disk, in fd set `set` or else a new one;
// returns the set's ID.
Result<int64_t> addFd(qmp::Client& client, const std::string& diskID, int fd,
                      std::optional<int64_t> set = std::nullopt) {
  const std::string into = set ? fmt::format(R"("fdset-id": {}, )", *set) : std::string();
  Result<std::string> reply = client.ExecuteCommandWithFd(
      fmt::format(R"({{"execute": "add-fd", "arguments": {{{}"opaque": "{}"}}}})", into,
                  text::JSONStringBytes(fdSetTag(diskID))),
      fd);
  if (!reply) return Wrap(reply.error(), "add-fd");
  try {
    json doc = qmp::ParseReply(*reply);
    if (doc.is_object()) {
      auto ret = doc.find("return");
      if (ret != doc.end() && ret->is_object()) {
        auto id = ret->find("fdset-id");
        if (id != ret->end() && id->is_number_integer()) return id->get<int64_t>();
      }
    }
  } catch (const json::exception&) {
  }
  return Fail("add-fd failed: {}", base::Excerpt(*reply));
}

// Removes the fd set (remove-fd): QEMU closes its descriptors once no drive
// uses them. What fails is logged.
void removeFdSet(qmp::Client& client, const std::string& vmID, int64_t set) {
  Result<std::string> reply = client.ExecuteCommand(
      fmt::format(R"({{"execute": "remove-fd", "arguments": {{"fdset-id": {}}}}})", set));
  if (!reply || qmp::ReadReply(*reply).Refused()) {
    base::LogWarn("fd set not removed",
                  {{"vm", vmID},
                   {"fdset", set},
                   {"err", reply ? base::Excerpt(*reply) : reply.error().message()}});
  }
}

// Hands the disk to QEMU as an fd set of two descriptors: QEMU opens a drive
// read-only first and for writing once its device needs to, and takes from
// the set a descriptor of the access mode it asks for. The read-only one is
// the same open file reopened, never the path again. Returns the set's ID.
Result<int64_t> handOver(qmp::Client& client, const std::string& vmID, const AttachArgs& args) {
  base::UniqueFd readOnly(
      ::open(fmt::format("/proc/self/fd/{}", args.Fd).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!readOnly) return SysError(errno, "reopen the disk read-only");
  Result<int64_t> set = addFd(client, args.Disk.DiskID, args.Fd);
  if (!set) return set;
  if (Result<int64_t> added = addFd(client, args.Disk.DiskID, readOnly.get(), *set); !added) {
    removeFdSet(client, vmID, *set);
    return added;
  }
  return set;
}

// Removes every fd set handed over for the disk. What fails is logged.
void removeFdSetsOf(qmp::Client& client, const std::string& vmID, const std::string& diskID) {
  Result<std::string> reply = client.ExecuteCommand(R"({"execute": "query-fdsets"})");
  if (!reply) {
    base::LogWarn("fd sets not listed", {{"vm", vmID}, {"err", reply.error()}});
    return;
  }
  const std::string tag = fdSetTag(diskID);
  std::vector<int64_t> sets;
  try {
    json doc = qmp::ParseReply(*reply);
    auto ret = doc.is_object() ? doc.find("return") : doc.end();
    if (!doc.is_object() || ret == doc.end() || !ret->is_array()) {
      base::LogWarn("fd sets not listed", {{"vm", vmID}, {"err", base::Excerpt(*reply)}});
      return;
    }
    for (const json& set : *ret) {
      if (!set.is_object()) continue;
      auto id = set.find("fdset-id");
      auto fds = set.find("fds");
      if (id == set.end() || !id->is_number_integer() || fds == set.end() || !fds->is_array()) {
        continue;
      }
      if (std::any_of(fds->begin(), fds->end(), [&](const json& fd) {
            return fd.is_object() && textMember(fd, "opaque") == tag;
          })) {
        sets.push_back(id->get<int64_t>());
      }
    }
  } catch (const json::exception&) {
    return;
  }
  for (int64_t set : sets) removeFdSet(client, vmID, set);
}

// Lets the device of a disk that the guest never released hold an empty
// stand-in node instead of the disk's own, so that QEMU can close the file.
// The guest's requests then fail. Logs what became of it; never fails.
void emptyDevice(qmp::Client& client, const std::string& vmID, const domain::DiskNames& names) {
  const std::string& device = names.Device;
  const std::string& standIn = names.StandIn;
  auto failed = [&](const std::string& why) {
    base::LogWarn("unreleased device emptying failed",
                  {{"vm", vmID}, {"device", device}, {"err", why}});
  };
  // A stand-in left by an earlier detach of this disk is free once its device is gone.
  Result<std::string> reply = client.ExecuteCommand(fmt::format(
      R"({{"execute": "blockdev-add", "arguments": {{"driver": "null-co", "node-name": "{}", "size": 0}}}})",
      standIn));
  if (!reply) return failed("blockdev-add: " + reply.error().message());
  if (qmp::Reply added = qmp::ReadReply(*reply);
      added.Refused() && !added.Says({"Duplicate nodes"})) {
    return failed("blockdev-add failed: " + base::Excerpt(*reply));
  }
  reply = client.ExecuteCommand(fmt::format(
      R"({{"execute": "qom-set", "arguments": {{"path": "{}", "property": "drive", "value": "{}"}}}})",
      names.DeviceQOM, standIn));
  if (!reply) return failed("qom-set: " + reply.error().message());
  if (qmp::ReadReply(*reply).Refused()) return failed("qom-set failed: " + base::Excerpt(*reply));
  base::LogWarn("unreleased device emptied", {{"vm", vmID}, {"device", device}});
}

// After the deferred cleanup: deletes the drive that holds the disk's node
// (its block backend "noneN") through the human monitor, so that QEMU closes
// the file and frees the node name, and empties the disk's device if the
// guest has not released it. Logs what it did; never fails.
// What became of the drive (a backend "noneN" of drive_add) that holds a node.
struct DriveDeleted {
  std::string drive = {};  // empty: no drive holds the node
  Result<> done = {};      // the monitor's failure, or what it printed instead of nothing
};

// Deletes the drive among backends that holds node (drive_del, through the
// human monitor), so that QEMU closes its file and frees the node name.
DriveDeleted deleteDriveOf(qmp::Client& client, const std::vector<Backend>& backends,
                           const std::string& node) {
  auto drive = std::find_if(backends.begin(), backends.end(),
                            [&](const Backend& b) { return !b.name.empty() && b.node == node; });
  if (drive == backends.end()) return {};
  DriveDeleted out{.drive = drive->name};
  Result<std::string> printed = client.HumanMonitor("drive_del " + drive->name);
  if (!printed) {
    out.done = std::unexpected(printed.error());
  } else if (std::string_view said = base::TrimSpace(*printed); !said.empty()) {
    out.done = Fail("{}", base::Excerpt(said));
  }
  return out;
}

void letGo(qmp::Client& client, const std::string& vmID, const domain::DiskNames& names) {
  const std::string& node = names.Node;
  Result<std::vector<Backend>> backends = qmp::QueryBlock(client);
  if (!backends) {
    base::LogWarn("leftover drive delete failed",
                  {{"vm", vmID}, {"node", node}, {"err", backends.error()}});
    return;
  }
  const DriveDeleted deleted = deleteDriveOf(client, *backends, node);
  if (deleted.drive.empty()) {
    base::LogWarn("leftover drive not found", {{"vm", vmID}, {"node", node}});
  } else if (!deleted.done) {
    base::LogWarn(
        "leftover drive delete failed",
        {{"vm", vmID}, {"drive", base::Excerpt(deleted.drive)}, {"err", deleted.done.error()}});
  } else {
    base::LogWarn("leftover drive deleted",
                  {{"vm", vmID}, {"drive", base::Excerpt(deleted.drive)}});
  }
  // The device's own backend is unnamed; one that uses a named drive directly
  // lost its medium with that drive.
  const std::string& ownBackend = names.BackendQOM;
  if (std::any_of(backends->begin(), backends->end(), [&](const Backend& b) {
        return b.name.empty() && b.qdev == ownBackend && b.node == node;
      })) {
    emptyDevice(client, vmID, names);
  }
}

// Whether QEMU took the device: device_add prints nothing when it succeeds,
// and its refusals are prints too, without a class.
bool deviceTaken(std::string_view reply) {
  const qmp::Reply judged = qmp::ReadReply(reply);
  return !judged.Refused() && judged.Printed && base::TrimSpace(*judged.Printed).empty();
}

// What QEMU said in refusing a step: the error's description, or what the
// monitor printed, or else the reply itself; bounded.
std::string refusalText(std::string_view reply) {
  const qmp::Reply judged = qmp::ReadReply(reply);
  if (!judged.Desc.empty()) return base::Excerpt(judged.Desc);
  if (judged.Printed && !base::TrimSpace(*judged.Printed).empty()) {
    return base::Excerpt(base::TrimSpace(*judged.Printed));
  }
  return base::Excerpt(reply);
}

// Deletes the drive an attach added when QEMU then refused its device, so
// that the file is closed again and the disk's node name is free. Says what
// stayed; never fails.
std::string dropRefusedDrive(qmp::Client& client, const std::string& vmID,
                             const domain::DiskNames& names) {
  const std::string& node = names.Node;
  Result<std::vector<Backend>> backends = qmp::QueryBlock(client);
  Result<> done = backends ? Result<>() : std::unexpected(backends.error());
  if (backends) {
    const DriveDeleted deleted = deleteDriveOf(client, *backends, node);
    if (deleted.drive.empty()) return "no drive was left";
    if (deleted.done) return "its drive was removed";
    done = deleted.done;
  }
  base::LogWarn("refused device's drive not removed",
                {{"vm", vmID}, {"node", node}, {"err", done.error()}});
  return "its drive stays";
}

}  // namespace

std::vector<std::string> BuildAttachCommands(const AttachArgs& a) {
  const domain::DiskNames names = domain::DiskNamesOf(a.Disk);
  return {
      fmt::format(
          R"({{"execute": "human-monitor-command", "arguments": {{"command-line": "drive_add 0 {}"}}}})",
          text::JSONStringBytes(driveOptions(a))),
      fmt::format(
          R"({{"execute": "human-monitor-command", "arguments": {{"command-line": "device_add driver={},drive={},id={}"}}}})",
          names.Driver, names.Node, names.Device),
  };
}

Result<> AttachDisk(const std::string& workDirRoot, const AttachArgs& args, base::Clock& clock) {
  const std::string& vmID = args.Disk.VMID;
  const std::string& diskID = args.Disk.DiskID;
  const domain::DiskNames names = domain::DiskNamesOf(args.Disk);
  Result<domain::VMDir> dir = vmDir(workDirRoot, vmID, diskID);
  if (!dir) return std::unexpected(dir.error());
  const std::string socket = dir->QMPSocket();
  if (Result<> ok = statSocket(socket); !ok) {
    return Wrap(ok.error(), "qmp socket not found: {}", socket);
  }
  base::LogInfo("attach disk", {{"vm", vmID}, {"disk", diskID}});

  qmp::Client client = qmp::NewClient(socket, kClientTimeout, clock);
  if (Result<> ok = client.Connect(); !ok) return Wrap(ok.error(), "qmp connect");
  Result<std::vector<Backend>> backends = checkDeviceGone(client, names);
  if (!backends) return std::unexpected(backends.error());

  AttachArgs plugged = args;
  std::optional<int64_t> fdSet;
  if (args.Fd >= 0) {
    // What an earlier attach of the disk left holds another descriptor: no
    // device uses it, and the new one needs its node name.
    const DriveDeleted leftover = deleteDriveOf(client, *backends, names.Node);
    if (!leftover.drive.empty()) {
      if (!leftover.done) {
        return Wrap(leftover.done.error(), "leftover drive {} of attach {}",
                    base::Excerpt(leftover.drive), diskID);
      }
      base::LogWarn("leftover drive deleted",
                    {{"vm", vmID}, {"drive", base::Excerpt(leftover.drive)}});
    }
    removeFdSetsOf(client, vmID, diskID);
    Result<int64_t> set = handOver(client, vmID, args);
    if (!set) return Wrap(set.error(), "hand over attach {}", diskID);
    fdSet = *set;
    plugged.Disk.DevicePath = fmt::format("/dev/fdset/{}", *set);
  }

  // Beyond the error marker, each reply is read for the monitor's refusal texts.
  size_t refusedStep = 0;
  std::string refusal;
  Result<bool> done = client.ExecuteSequence(
      BuildAttachCommands(plugged), [&](size_t step, std::string_view reply) -> Result<bool> {
        bool refused = false;
        if (step != 1) {
          refused = !deviceTaken(reply);
        } else {
          Result<bool> taken = driveTaken(client, plugged, reply);
          if (!taken) return std::unexpected(taken.error());
          refused = !*taken;
        }
        if (refused) {
          refusedStep = step;
          refusal = refusalText(reply);
        }
        return refused;
      });
  if (!done) return std::unexpected(done.error());
  if (!*done) {
    // QEMU's reason, and no drive or fd set left holding the file of a disk
    // not plugged.
    if (refusedStep == 1) {
      if (fdSet) removeFdSet(client, vmID, *fdSet);
      return Fail("qmp sequence returned error response for attach {}: drive_add: {}", diskID,
                  refusal);
    }
    const std::string drive = dropRefusedDrive(client, vmID, names);
    if (fdSet) removeFdSet(client, vmID, *fdSet);
    return Fail("qmp sequence returned error response for attach {}: device_add: {}; {}", diskID,
                refusal, drive);
  }
  client.Close();
  base::LogInfo("attach disk ok", {{"vm", vmID}, {"disk", diskID}});
  return {};
}

Result<> DetachDisk(const std::string& workDirRoot, const domain::ComputeAttachmentSpec& disk,
                    base::Clock& clock, bool fdSets) {
  const std::string& vmID = disk.VMID;
  const std::string& diskName = disk.DiskID;
  const domain::DiskNames names = domain::DiskNamesOf(disk);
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

  const std::string& device = names.Device;
  Result<std::string> reply = client.ExecuteCommand(
      fmt::format(R"({{"execute": "device_del", "arguments": {{"id": "{}"}}}})", device));
  if (!reply) return Wrap(reply.error(), "device_del");
  if (qmp::Reply deleted = qmp::ReadReply(*reply); deleted.Refused()) {
    if (!deleted.Absent({"not found"})) return Fail("device_del failed: {}", base::Excerpt(*reply));
    base::LogWarn("device already absent", {{"vm", vmID}, {"device", device}});
  }

  const std::string& node = names.Node;
  const std::string nodeDel =
      fmt::format(R"({{"execute": "blockdev-del", "arguments": {{"node-name": "{}"}}}})", node);
  // The file is let go of (or will be, with the drive): so is its descriptor.
  auto dropFdSets = [&] {
    if (fdSets) removeFdSetsOf(client, vmID, diskName);
  };
  for (int attempt = 1;; ++attempt) {
    reply = client.ExecuteCommand(nodeDel);
    if (!reply) return Wrap(reply.error(), "blockdev-del");
    const qmp::Reply deleted = qmp::ReadReply(*reply);
    if (!deleted.Refused()) {
      dropFdSets();
      client.Close();
      base::LogInfo("detach disk ok", {{"vm", vmID}, {"disk", diskName}});
      return {};
    }
    // QEMU says "Failed to find node with node-name=..." for a node it does
    // not have, in a GenericError.
    if (deleted.Absent({"Cannot find", "not found", "Failed to find node"})) {
      dropFdSets();
      client.Close();
      base::LogWarn("blockdev already absent", {{"vm", vmID}, {"node", node}});
      return {};
    }
    if (!deleted.Says({"in use"})) return Fail("blockdev-del failed: {}", base::Excerpt(*reply));
    if (attempt == kNodeDelAttempts) {
      base::LogWarn(
          "blockdev still in use; treating as deferred cleanup (device_del queued, node will be "
          "freed on VM shutdown)",
          {{"vm", vmID}, {"node", node}});
      // The drive that drive_add made holds the node: only drive_del frees it.
      letGo(client, vmID, names);
      dropFdSets();
      client.Close();
      return {};
    }
    clock.Sleep(kNodeRetryPause);
  }
}

}  // namespace compute::attachment
