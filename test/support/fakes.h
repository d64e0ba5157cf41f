// Test support: in-memory stand-ins for what a pass works through (the
// stores, the runners, the look at the host), shared by every test and
// benchmark that drives a pass without a host.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "host/observer.h"
#include "reconcile/interfaces.h"

namespace compute::testsupport {

// A store's content, read the way a pass reads it.
inline std::vector<domain::ComputeVM> Loaded(reconcile::VMStore& store) {
  std::vector<domain::ComputeVM> vms;
  store.Load(vms);
  return vms;
}
inline std::vector<domain::ComputeAttachment> Loaded(reconcile::AttachmentStore& store) {
  std::vector<domain::ComputeAttachment> atts;
  store.Load(atts);
  return atts;
}

// Keeps its records in memory under the real store's key rule, and notes
// each call ("load", "add KEY", "delete KEY"). With unreadable, every Load
// says its read failed (and gives the records all the same).
template <typename Record, typename Base>
struct MemStore : Base {
  std::vector<Record> records;
  std::vector<std::string> calls;
  bool unreadable = false;

  bool Load(std::vector<Record>& into) override {
    calls.push_back("load");
    into = records;
    return !unreadable;
  }
  void Add(const Record& r) override {
    calls.push_back("add " + key(r));
    std::erase_if(records, [&](const Record& s) { return key(s) == key(r); });
    records.push_back(r);
  }
  void Delete(const Record& r) override {
    calls.push_back("delete " + key(r));
    std::erase_if(records, [&](const Record& s) { return key(s) == key(r); });
  }
  static std::string key(const domain::ComputeVM& vm) { return vm.OwnerID; }
  static std::string key(const domain::ComputeAttachment& a) { return a.Status.ID; }
};
using FakeVMStore = MemStore<domain::ComputeVM, reconcile::VMStore>;
using FakeAttachmentStore = MemStore<domain::ComputeAttachment, reconcile::AttachmentStore>;

// Notes each call ("start OWNER", with what the look saw of a running QEMU
// or a failed unit; "stop OWNER"). A start gives the record a port (from
// nextPort on) and phase DONE, and fails for the owners in failFor; before
// it, onStart runs when set (to throw, or to wait). Not safe across threads.
struct FakeVMRunner : reconcile::VMRunner {
  std::vector<std::string> calls;
  std::vector<std::string> failFor;
  bool stopsGoThrough = true;
  int64_t nextPort = 2200;
  std::function<void()> onStart;

  Result<domain::ComputeVM> Start(const domain::ComputeVM& vm, const host::Life& seen) override {
    calls.push_back("start " + vm.OwnerID + (seen.Running ? " (runs: " + seen.Seen + ")" : "") +
                    (seen.UnitFailed ? " (unit failed)" : ""));
    if (onStart) onStart();
    if (std::ranges::find(failFor, vm.OwnerID) != failFor.end()) {
      return Fail("qemu exited early");
    }
    domain::ComputeVM started = vm;
    started.Status.Port = nextPort++;
    started.Status.Phase = domain::kPhaseDone;
    return started;
  }
  bool Stop(const std::string& ownerID) override {
    calls.push_back("stop " + ownerID);
    return stopsGoThrough;
  }
};

// Notes each call ("attach VM DISK [PATH]", "detach VM DISK"); both fail for
// the disk IDs in failFor. Before an attach, onAttach runs when set.
struct FakeAttachmentRunner : reconcile::AttachmentRunner {
  std::vector<std::string> calls;
  std::vector<std::string> failFor;
  std::function<void()> onAttach;

  bool failing(const std::string& diskID) const {
    return std::ranges::find(failFor, diskID) != failFor.end();
  }
  Result<> Attach(const domain::ComputeAttachment& a) override {
    calls.push_back(fmt::format("attach {} {} [{}]", a.Spec.VMID, a.Spec.DiskID,
                                a.Spec.DevicePath.value_or("")));
    if (onAttach) onAttach();
    if (failing(a.Spec.DiskID)) return Fail("qmp socket gone");
    return {};
  }
  Result<> Detach(const domain::ComputeAttachment& a) override {
    calls.push_back(fmt::format("detach {} {}", a.Spec.VMID, a.Spec.DiskID));
    if (failing(a.Spec.DiskID)) return Fail("device busy");
    return {};
  }
};

// A host that shows what it is given: every held VM running unless vms says
// otherwise, and every held disk plugged unless disks says otherwise.
struct FakeHost : host::Observer {
  host::VMView vms;
  host::DiskView disks;

  host::VMView LookAtVMs(const std::vector<domain::ComputeVM>&,
                         const std::vector<domain::ComputeVM>&, bool) override {
    return vms;
  }
  host::DiskView LookAtDisks(const std::vector<domain::ComputeAttachment>&,
                             const std::vector<domain::ComputeAttachment>&) override {
    return disks;
  }
  void NotePlugged(const domain::ComputeAttachment&) override {}
  void NoteUnplugged(const domain::ComputeAttachment&) override {}
};

}  // namespace compute::testsupport
