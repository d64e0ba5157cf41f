/*
 * Answers what runs on the host by combining the kernel's listening sockets, the service manager,
 * QMP connections and the directory listing. Each of the two view functions takes at most one look
 * at the socket table and resolves owner to socket path to listener inode, where the inode stands
 * for one particular QEMU. The VM view uses that for held VMs and the costlier unit check and
 * connect for VMs that may need a start. The disk view remembers which inode each disk was plugged
 * into, and the two Note functions keep that memory in step between views.
 */
#include "host/observer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/file.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "domain/disk.h"
#include "qmp/block.h"
#include "qmp/client.h"
#include "qmp/socket.h"

namespace compute::host {
namespace {

// How long a connect to a QMP socket may take before a start.
constexpr auto kDialTimeout = std::chrono::seconds(1);
// How long asking a QEMU whether a disk is plugged may take.
constexpr auto kPlugCheckTimeout = std::chrono::seconds(10);

Error tableError(const Error& cause) {
  return Wrap(cause, "read the host's listening sockets").error();
}

}  // namespace

// The unit is asked first because an active one settles the matter without touching the socket.
// Otherwise the state word printed by is-active is kept: it cannot prove the QEMU dead, so a
// socket that accepts still wins, and the failed flag travels along with that answer.
Life LookBeforeStart(const std::string& ownerID, const domain::VMDir& dir) {
  const std::string unit = domain::UnitName(ownerID);
  base::RunResult run = base::RunUserUnit("is-active", unit);
  if (!run.error) {
    return {.Running = true, .By = Evidence::kUnit, .Seen = fmt::format("unit {} is active", unit)};
  }
  // A QEMU that crashed or was killed leaves its unit failed, or
  // deactivating while its stop command runs.
  const std::string_view state = base::TrimSpace(run.output);
  const bool failed = state == "failed";
  const bool lingers = state == "deactivating";
  const std::string socket = dir.QMPSocket();
  if (base::Exists(socket)) {
    Result<base::UniqueFd> conn =
        qmp::DialUnix(socket, std::chrono::steady_clock::now() + kDialTimeout);
    // A full backlog means a live listener too busy to take us now.
    if (conn || conn.error().code() == EAGAIN) {
      return {.Running = true,
              .By = Evidence::kConnect,
              .Seen = fmt::format("{} answers", socket),
              .UnitFailed = failed};
    }
  }
  // Reached with no socket file, or when the connect failed with anything but EAGAIN.
  return {.Running = false,
          .By = Evidence::kConnect,
          .Seen = {},
          .UnitFailed = failed,
          .UnitLingers = lingers};
}

std::string NotRunningBecause(const domain::VMDir& dir) {
  return base::Exists(dir.QMPSocket()) ? "its qmp socket has no listener" : "it has no qmp socket";
}

// Both IDs are checked before anything is dialled, so a malformed record fails without a
// connection. The client is closed before the query result is examined, so the failure path
// releases it too.
Result<bool> IsPlugged(const std::string& workDirRoot, const domain::ComputeAttachment& a,
                       base::Clock& clock) {
  Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot, a.Spec.VMID);
  if (!dir) return Wrap(dir.error(), "vm id");
  if (Result<> ok = base::CheckID(a.Spec.DiskID); !ok) return Wrap(ok.error(), "disk id");
  qmp::Client client = qmp::NewClient(dir->QMPSocket(), kPlugCheckTimeout, clock);
  if (Result<> ok = client.Connect(); !ok) return Wrap(ok.error(), "qmp connect");
  Result<std::vector<qmp::BlockBackend>> backends = qmp::QueryBlock(client);
  client.Close();
  if (!backends) return std::unexpected(backends.error());
  // The device's own block backend, holding the disk's node (not a stand-in).
  const domain::DiskNames names = domain::DiskNamesOf(a.Spec);
  for (const qmp::BlockBackend& b : *backends) {
    // The first backend with the disk's device decides: if that device holds another node, the
    // answer is false and the search ends.
    if (b.qdev == names.BackendQOM) return b.node == names.Node;
  }
  return false;
}

Result<std::vector<std::string>> ListVMDirs(const std::string& workDirRoot) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(workDirRoot, ec);
  if (ec) return Fail("list {}: {}", workDirRoot, ec.message());
  for (const std::filesystem::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    // With an error code passed in, a failing directory test yields false rather than throwing, so
    // an entry that vanishes during the listing is skipped.
    if (!base::CheckID(name) || !entry.is_directory(ec)) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An ID that names no directory is cached as nullopt, so it is not tried again on each pass. The
// reference stays good while other owners are added, since unordered_map does not move its
// elements, but not past the clearing of sockets_ in LookAtVMs. With 10 desired and 10 held VMs
// that happens above 2 * 20 + 64 = 104 entries.
const std::optional<std::string>& HostObserver::socketOf(const std::string& ownerID) {
  auto socket = sockets_.find(ownerID);
  if (socket == sockets_.end()) {
    Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot_, ownerID);
    socket = sockets_.emplace(ownerID, dir ? std::optional(dir->QMPSocket()) : std::nullopt).first;
  }
  return socket->second;
}

// Three outcomes: an error when the names could not be read, nullopt for no listener or an
// unusable ID, otherwise the inode. It answers from the latest qemus_.Look(), so callers look
// first.
Result<std::optional<uint64_t>> HostObserver::qemuOf(const std::string& ownerID) {
  const std::optional<std::string>& socket = socketOf(ownerID);
  if (!socket) return std::optional<uint64_t>();
  return qemus_.Find(*socket);
}

VMView HostObserver::LookAtVMs(const std::vector<domain::ComputeVM>& desired,
                               const std::vector<domain::ComputeVM>& held, bool restartDead) {
  VMView view;
  wanted_.Begin();
  for (const domain::ComputeVM& vm : desired) wanted_.Add(vm.Status.ID);
  wanted_.Finish();
  // A steady pass gets both lists in the same order: the record at the same
  // place in the other list answers first, without hashing.
  auto sameAt = [](const std::vector<domain::ComputeVM>& list, size_t i,
                   const domain::ComputeVM& vm) {
    return i < list.size() && list[i].Status.ID == vm.Status.ID;
  };
  heldWanted_.Begin();
  for (size_t i = 0; i < held.size(); ++i) {
    const domain::ComputeVM& vm = held[i];
    // Matching is by Status.ID but the owner is what gets stored, because the start loop below
    // asks by owner.
    if (sameAt(desired, i, vm) || wanted_.Contains(vm.Status.ID)) heldWanted_.Add(vm.OwnerID);
  }
  heldWanted_.Finish();
  // Owners long gone are forgotten now and then, not on every pass.
  if (sockets_.size() > 2 * (desired.size() + held.size()) + 64) sockets_.clear();

  // One look at the socket table, once something needs it.
  std::optional<Result<>> looked;
  // The result is kept even when it is a failure, so the held loop and the stray loop judge by the
  // same look.
  auto look = [&]() -> const Result<>& {
    if (!looked) looked = qemus_.Look();
    return *looked;
  };
  if (restartDead && !heldWanted_.Empty()) {
    if (const Result<>& table = look(); !table) view.TableUnread = tableError(table.error());
  }
  for (size_t i = 0; i < held.size(); ++i) {
    const domain::ComputeVM& vm = held[i];
    if (!restartDead || view.TableUnread ||
        !(sameAt(desired, i, vm) || wanted_.Contains(vm.Status.ID)) ||
        view.Held.contains(vm.OwnerID)) {
      continue;
    }
    if (!socketOf(vm.OwnerID)) continue;  // never started: nothing of it can run
    Result<std::optional<uint64_t>> qemu = qemuOf(vm.OwnerID);
    if (!qemu) {
      view.TableUnread = tableError(qemu.error());
      // Verdicts already reached are dropped too, so an unreadable table leaves no held VM marked
      // dead. The start loop then finds no entry for them and passes them over.
      view.Held.clear();
      break;
    }
    Life life{.Running = qemu->has_value(), .By = Evidence::kSocketTable};
    // socketOf gave a path for this owner, so VMDir::For has accepted the ID and the dereference
    // holds a value.
    if (!life.Running) life.Seen = NotRunningBecause(*domain::VMDir::For(workDirRoot_, vm.OwnerID));
    view.Held.emplace(vm.OwnerID, std::move(life));
  }

  for (size_t i = 0; i < desired.size(); ++i) {
    const domain::ComputeVM& vm = desired[i];
    if (view.ToStart.contains(vm.OwnerID)) continue;
    // The held VM at the same place with the same ID and owner is still desired.
    const bool sameOwnerAt = sameAt(held, i, vm) && held[i].OwnerID == vm.OwnerID;
    if (sameOwnerAt || heldWanted_.Contains(vm.OwnerID)) {
      auto life = view.Held.find(vm.OwnerID);
      // No entry means the VM was not judged, and it is treated as running. Only a held VM found
      // dead goes on to the unit check.
      if (life == view.Held.end() || life->second.Running) continue;
    }
    Result<domain::VMDir> dir = domain::VMDir::For(workDirRoot_, vm.OwnerID);
    if (!dir) continue;  // its start fails before it looks
    view.ToStart.emplace(vm.OwnerID, LookBeforeStart(vm.OwnerID, *dir));
  }

  Result<std::vector<std::string>> names = ListVMDirs(workDirRoot_);
  if (!names) return view;          // no root yet, or unreadable: the stores say so
  if (names->empty()) return view;  // no directory to match against the owners
  owners_.Begin();
  for (const domain::ComputeVM& vm : desired) owners_.Add(vm.OwnerID);
  for (const domain::ComputeVM& vm : held) owners_.Add(vm.OwnerID);
  owners_.Finish();
  for (const std::string& name : *names) {
    if (owners_.Contains(name) || straysShown_.contains(name)) continue;
    Result<std::optional<uint64_t>> qemu =
        look() ? qemuOf(name) : Result<std::optional<uint64_t>>(std::nullopt);
    // A failed look or a failed name lookup reads as "unknown", never as "no". The stray is still
    // recorded as shown, so its answer is not refined in later views.
    const std::string running = !look() || !qemu ? "unknown" : *qemu ? "yes" : "no";
    view.NewStrays.push_back({.OwnerID = name, .QemuRunning = running});
    straysShown_.insert(name);
  }
  return view;
}

DiskView HostObserver::LookAtDisks(const std::vector<domain::ComputeAttachment>& desired,
                                   const std::vector<domain::ComputeAttachment>& held) {
  DiskView view;
  // Cleared before any return, so after an empty or failed look NotePlugged has no inode to
  // record.
  seenQemus_.clear();
  if (desired.empty()) {
    downAtLastLook_.clear();
    return view;
  }
  const std::unordered_set<std::string_view> wanted = domain::StatusIDs(desired);
  std::vector<const domain::ComputeAttachment*> kept;
  for (const domain::ComputeAttachment& a : held) {
    if (wanted.contains(a.Status.ID)) kept.push_back(&a);
  }
  if (Result<> looked = qemus_.Look(); !looked) {
    if (!kept.empty()) {
      base::LogWarn("attachment check: cannot read the host's listening sockets",
                    {{"err", looked.error()}});
    }
    for (const domain::ComputeAttachment* a : kept) view.Held[a->Status.ID] = Plugged::kUnknown;
    return view;
  }
  std::unordered_set<std::string> down;
  for (const domain::ComputeAttachment& a : desired) {
    // Several disks may share a VM; its first attachment settles whether it is up.
    if (seenQemus_.contains(a.Spec.VMID) || down.contains(a.Spec.VMID)) continue;
    Result<std::optional<uint64_t>> qemu = qemuOf(a.Spec.VMID);
    if (!qemu) continue;
    if (*qemu) {
      seenQemus_[a.Spec.VMID] = **qemu;
    } else {
      down.insert(a.Spec.VMID);
      // True marks a new absence. A VM missing at two looks in a row gives true, then false; if
      // its QEMU returns in between, the next absence gives true again.
      view.VMsDown[a.Spec.VMID] = !downAtLastLook_.contains(a.Spec.VMID);
    }
  }
  // Replaced only after the loop, which still compares against the previous set. A failed look
  // returns earlier and leaves that set as it was.
  downAtLastLook_ = std::move(down);
  for (const domain::ComputeAttachment* a : kept) {
    const std::pair<std::string, std::string> key = {a->Spec.VMID, a->Spec.DiskID};
    Result<std::optional<uint64_t>> seen = qemuOf(a->Spec.VMID);
    if (!seen) {
      view.Held[a->Status.ID] = Plugged::kUnknown;
      continue;
    }
    const std::optional<uint64_t> qemu = *seen;
    if (!qemu) {
      view.Held[a->Status.ID] = Plugged::kNo;  // its VM does not run: nothing is plugged
      continue;
    }
    // The inode must match, not just the key. If the disk was noted under inode 33542 and the VM's
    // listener is now 40001, the QEMU was replaced and has to be asked.
    if (auto it = pluggedInto_.find(key); it != pluggedInto_.end() && it->second == *qemu) {
      view.Held[a->Status.ID] = Plugged::kYes;
      continue;
    }
    // A QEMU this run has not asked yet: a restarted VM, or a restarted agent.
    Result<bool> plugged = IsPlugged(workDirRoot_, *a);
    if (!plugged) {
      base::LogWarn("attachment check failed",
                    {{"id", a->Status.ID}, {"vm", a->Spec.VMID}, {"err", plugged.error()}});
      view.Held[a->Status.ID] = Plugged::kUnknown;
      continue;
    }
    // Only a yes is remembered; a disk found unplugged is asked about again at the next view.
    if (*plugged) pluggedInto_[key] = *qemu;
    view.Held[a->Status.ID] = *plugged ? Plugged::kYes : Plugged::kNo;
  }
  return view;
}

void HostObserver::NotePlugged(const domain::ComputeAttachment& a) {
  // Uses the inode from the last disk view, not a fresh lookup. If the QEMU was replaced since,
  // the next view sees a different inode and asks.
  if (auto qemu = seenQemus_.find(a.Spec.VMID); qemu != seenQemus_.end()) {
    pluggedInto_[{a.Spec.VMID, a.Spec.DiskID}] = qemu->second;
  }
}

void HostObserver::NoteUnplugged(const domain::ComputeAttachment& a) {
  pluggedInto_.erase({a.Spec.VMID, a.Spec.DiskID});
}

}  // namespace compute::host
