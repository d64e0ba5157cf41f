// One sync pass of each loop: fetch the desired list, reconcile, report back.
#pragma once

#include "cplclient/client.h"
#include "reconcile/interfaces.h"

namespace compute::cmd {

// Failures are logged; a failed GET reconciles nothing, a failed PUT keeps
// what the pass did on the host.
void RunVMTick(const cplclient::Client& cpl, reconcile::VMStore& vmStore,
               reconcile::VMRunner& runner);
void RunAttachmentTick(const cplclient::Client& cpl, reconcile::AttachmentStore& attStore,
                       reconcile::AttachmentRunner& runner);

}  // namespace compute::cmd
