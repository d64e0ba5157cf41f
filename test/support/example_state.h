// Test support: the example "attachments.yml" that the state file emitter
// must reproduce byte for byte.
#pragma once

#include <string_view>

namespace compute::testsupport {

inline constexpr std::string_view kExampleAttachments = R"(- spec:
    vmid: web-1
    diskid: disk-7
    devicename: null
    deletedat: null
    devicepath: /dev/sdb
  status:
    id: att-42
    createdat: "2025-01-31T14:00:00Z"
    updatedat: 2025-01-31T14:05:09.042000
    phase: DONE
  ownerid: tenant-3
- spec:
    vmid: web-2
    diskid: disk-8
    devicename: null
    deletedat: null
    devicepath: ""
  status:
    id: att-43
    createdat: ""
    updatedat: 2025-01-31T14:05:11.500000
    phase: DONE
  ownerid: tenant-3
)";

}  // namespace compute::testsupport
