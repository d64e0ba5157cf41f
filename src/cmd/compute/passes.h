// One sync pass of each loop: fetch the desired list, reconcile, report back.
#pragma once

#include "cplclient/client.h"
#include "reconcile/interfaces.h"

namespace compute::cmd {

// How a pass ended, for what watches the loops.
enum class PassOutcome {
  kOk,         // got the list, reconciled, put the report
  kGetFailed,  // the desired list could not be had: nothing was done
  kPutFailed,  // reconciled, but the report did not go through
  kFailed,     // ended by an exception
};

// Failures are logged; a failed GET reconciles nothing, a failed PUT keeps
// what the pass did on the host. Nothing escapes a pass: an exception (an
// allocation failure above all) ends it with ERROR "vm sync tick failed" or
// "attachment sync tick failed", and the loop goes on. With restartDead, stored VMs whose QEMU no
// longer runs are started again, and stored disks that their VM's QEMU lacks
// are plugged in again; without it the state files are trusted.
PassOutcome RunVMTick(const cplclient::Client& cpl, reconcile::VMStore& vmStore,
                      reconcile::VMRunner& runner, bool restartDead = true);
PassOutcome RunAttachmentTick(const cplclient::Client& cpl, reconcile::AttachmentStore& attStore,
                              reconcile::AttachmentRunner& runner, bool restartDead = true);

}  // namespace compute::cmd
