/*
 * Turns the text of a state file into a vector of VM or attachment records. The two public
 * functions each instantiate one template, which walks the YAML events of the first document and
 * hands every mapping in the top-level list to the readRecord overload for its type. The event
 * stream is shared by all levels, so each reader must consume its own value before the next item
 * is read. The first error stops the reading and is returned in place of the list.
 */
#include "store/yaml_reader.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/yaml.h"

namespace compute::store {
namespace {

using base::yaml::Events;
using base::yaml::EventType;
using base::yaml::Fields;
using domain::ComputeAttachment;
using domain::ComputeVM;

// The outer callback offers each key to the two nested records and to the owner ID. The prefix
// grows on the way down, so a field can be placed by a path such as "record 2 spec.memorymb".
Result<> readRecord(Events& ev, const std::string& prefix, ComputeVM& vm) {
  return base::yaml::ReadMapping(ev, [&](std::string_view key) {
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

// Chosen by overload on the record type, so unmarshal needs an overload like this one for each
// type it is instantiated with.
Result<> readRecord(Events& ev, const std::string& prefix, ComputeAttachment& a) {
  return base::yaml::ReadMapping(ev, [&](std::string_view key) {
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
  std::vector<Record> out;
  Result<> read = base::yaml::ReadFirstDocument(text, [&](Events& ev) -> Result<> {
    // A null document is an empty list, not an error.
    if (ev.null()) return {};
    if (ev.type() != EventType::kSequenceStart) {
      return base::yaml::WrongKind(ev, "document", "a list of records");
    }
    while (true) {
      if (Result<> r = ev.Next(); !r) return r;
      if (ev.type() == EventType::kSequenceEnd) return {};
      // Made anew in each round, so that a field missing from one item cannot keep the value of
      // the item before.
      Record record;
      if (ev.type() == EventType::kMappingStart) {
        // Counted from 1: with two records already in out, this item is "record 3 ". The trailing
        // space parts it from the field path.
        std::string prefix = fmt::format("record {} ", out.size() + 1);
        if (Result<> r = readRecord(ev, prefix, record); !r) return r;
      } else if (!ev.null()) {
        // A null item passes both tests and is stored as a default record, so later items keep
        // their numbers; a scalar or a nested list ends up here.
        return base::yaml::WrongKind(ev, fmt::format("record {}", out.size() + 1), "a mapping");
      }
      out.push_back(std::move(record));
    }
  });
  // Records read before the error are dropped with out.
  if (!read) return std::unexpected(read.error());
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
