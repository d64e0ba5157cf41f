// One sync pass of each loop: fetch the desired list, reconcile, report back.
#pragma once

#include "cplclient/client.h"
#include "reconcile/interfaces.h"

namespace compute::cmd {

// Failures are logged; a failed GET reconciles nothing, a failed PUT keeps
// what the pass did on the host. Nothing escapes a pass: an exception (an
// allocation failure above all) ends it with ERROR "vm sync tick failed" or
// "attachment sync tick failed", and the loop goes on. With restartDead, stored VMs whose QEMU no
// longer runs are started again, and stored disks that their VM's QEMU lacks
// are plugged in again; without it the state files are trusted.
void RunVMTick(const cplclient::Client& cpl, reconcile::VMStore& vmStore,
               reconcile::VMRunner& runner, bool restartDead = true);
void RunAttachmentTick(const cplclient::Client& cpl, reconcile::AttachmentStore& attStore,
                       reconcile::AttachmentRunner& runner, bool restartDead = true);

}  // namespace compute::cmd
