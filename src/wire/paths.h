// The control plane's list paths, for the client, the development control
// plane and the metrics that label requests by path.
#pragma once

#include <string_view>

namespace compute::wire {

// The desired and the reported VMs: GET and PUT a JSON list of ComputeVM.
inline constexpr std::string_view kVMPath = "/api/v1/vm/compute/all";
// The desired and the reported attachments: a JSON list of ComputeAttachment.
inline constexpr std::string_view kAttachmentPath = "/api/v1/attachment/compute/all";

}  // namespace compute::wire
