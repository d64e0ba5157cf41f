// A QEMU's block devices, as query-block lists them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "qmp/client.h"

namespace compute::qmp {

// One block backend that query-block lists.
struct BlockBackend {
  std::string name = {};  // "noneN" for a drive of drive_add, "" for a device's own
  std::string node = {};  // the node it holds, "" when it has no medium
  std::string qdev = {};  // the device that uses it, if any
};

// The block backends of the QEMU on client's connection. Fails with
// "query-block: <cause>" when the exchange fails and "query-block failed:
// <reply>" for a reply without a list.
Result<std::vector<BlockBackend>> QueryBlock(Client& client);

}  // namespace compute::qmp
