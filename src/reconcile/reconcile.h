// The planner of both sync passes: desired records against stored records,
// compared by Status.ID, carried out through a runner and recorded in a store.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "reconcile/interfaces.h"

namespace compute::reconcile {

// One VM pass: starts every desired VM the store lacks, then stops and forgets
// every stored VM no longer desired. Failures are logged, never returned;
// the result is the store's content after the pass.
std::vector<domain::ComputeVM> VMTick(const std::vector<domain::ComputeVM>& cplVMs, VMStore& store,
                                      VMRunner& runner);

// Before VMTick: forgets every stored VM that cplVMs still lists (by Status.ID)
// but whose QEMU the runner finds dead, so that VMTick starts it again on its
// own disk. Each is logged; nothing on the host is touched. When the runner
// cannot look, the store is trusted and the failure logged.
void ForgetDeadVMs(const std::vector<domain::ComputeVM>& cplVMs, VMStore& store, VMRunner& runner);

// Before AttachmentTick: forgets every stored attachment that cplAtts still
// lists but whose disk is not plugged into its VM's current QEMU, so that
// AttachmentTick plugs it in again (and reports it once it is). Each is logged.
void ForgetUnpluggedAttachments(const std::vector<domain::ComputeAttachment>& cplAtts,
                                AttachmentStore& store, AttachmentRunner& runner);

// Where the attach stamps take the wall-clock time from.
using WallTime = std::function<std::chrono::system_clock::time_point()>;

// One attachment pass, as VMTick; each successful attach is stored with phase
// DONE and Status.UpdatedAt stamped from now. A failed detach keeps the record.
std::vector<domain::ComputeAttachment> AttachmentTick(
    const std::vector<domain::ComputeAttachment>& cplAtts, AttachmentStore& store,
    AttachmentRunner& runner, const WallTime& now);

// when in the host's local time as 2025-01-31T14:05:09.042000: microseconds
// cut off (not rounded), no zone.
std::string FormatUpdatedAt(std::chrono::system_clock::time_point when);

}  // namespace compute::reconcile
