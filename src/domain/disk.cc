#include "domain/disk.h"

namespace compute::domain {
namespace {

// QEMU's IDs take no dash.
std::string safeID(std::string_view id) {
  std::string safe(id);
  for (char& c : safe) {
    if (c == '-') c = '_';
  }
  return safe;
}

}  // namespace

DiskNames DiskNamesOf(const ComputeAttachmentSpec& disk) {
  const std::string id = safeID(disk.DiskID);
  const std::string device = "hot_" + id;
  const std::string deviceQOM = "/machine/peripheral/" + device;
  return {.Node = "blk_" + id,
          .Device = device,
          .Driver = "virtio-blk-pci",
          .StandIn = "nul_" + id,
          .DeviceQOM = deviceQOM,
          .BackendQOM = deviceQOM + "/virtio-backend"};
}

std::string OptionValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

}  // namespace compute::domain
