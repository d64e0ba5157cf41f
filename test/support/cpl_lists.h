// Test support: a control plane's lists fetched whole, into a fresh list, as
// a test asks for them.
#pragma once

#include <vector>

#include "cplclient/client.h"
#include "domain/records.h"

namespace compute::testsupport {

inline Result<std::vector<domain::ComputeVM>> GetVMs(const cplclient::Client& client) {
  std::vector<domain::ComputeVM> vms;
  if (Result<> got = client.GetVMs(vms); !got) return std::unexpected(got.error());
  return vms;
}

inline Result<std::vector<domain::ComputeAttachment>> GetAttachments(
    const cplclient::Client& client) {
  std::vector<domain::ComputeAttachment> atts;
  if (Result<> got = client.GetAttachments(atts); !got) return std::unexpected(got.error());
  return atts;
}

}  // namespace compute::testsupport
