// What QEMU calls the parts of an attached disk: the one place that names
// them, for what plugs a disk in and unplugs it and for what asks whether it
// is plugged.
#pragma once

#include <string>
#include <string_view>

#include "domain/records.h"

namespace compute::domain {

struct DiskNames {
  std::string Node;        // the disk's block node
  std::string Device;      // its device's ID
  std::string Driver;      // its device's driver
  std::string StandIn;     // the empty node a device the guest never released is left holding
  std::string DeviceQOM;   // the device's QOM path
  std::string BackendQOM;  // the QOM path of the device's own block backend ("qdev" of query-block)
};

// The names of an attachment's disk (its DiskID passes the identifier rule).
DiskNames DiskNamesOf(const ComputeAttachmentSpec& disk);

// value as one option value of QEMU's "k=v,k=v" lists: a comma is doubled.
std::string OptionValue(std::string_view value);

}  // namespace compute::domain
