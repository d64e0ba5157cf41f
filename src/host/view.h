// What a pass knows of the host: one view, taken at the start of the pass,
// that the planner reads and nothing else writes. Plain data, so that a test
// hands the planner a view of its own without sockets or children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace compute::host {

// What showed whether a QEMU serves an owner, cheapest first. The socket
// table is the one evidence of a VM that runs under this agent: a QEMU that
// ran once binds its QMP socket for its whole life. The unit and a connection
// are what a start asks for, as they also see a QEMU that has not bound yet or
// that another run of the agent left behind.
enum class Evidence {
  // A listener on the VM's qmp.sock in the kernel's socket table: one dump of
  // the table for all VMs (well under a millisecond for thousands), no child,
  // no connection.
  kSocketTable,
  // "systemctl --user is-active" of the VM's unit exits 0: one child process
  // (a few milliseconds).
  kUnit,
  // The VM's qmp.sock accepts a connection, or its backlog is full: one
  // connect, bounded by a second.
  kConnect,
};

// Whether one owner's QEMU runs, and on what evidence.
struct Life {
  bool Running = false;
  Evidence By = Evidence::kSocketTable;
  // How it was seen, as the logs say it: "unit vm-web is active",
  // "<socket> answers", "its qmp socket has no listener", "it has no qmp
  // socket"; empty when nothing more than Running is known.
  std::string Seen = {};
  // Not running, and the manager holds its unit as failed: the unit's name
  // is taken until it is cleared.
  bool UnitFailed = false;
  // Not running, and the manager still holds its unit, whose QEMU has ended
  // (it is being deactivated): the unit is stopped before the start.
  bool UnitLingers = false;
  bool operator==(const Life&) const = default;
};

// A VM directory that no desired or held VM owns.
struct Stray {
  std::string OwnerID = {};
  std::string QemuRunning = {};  // "yes", "no" or "unknown"
  bool operator==(const Stray&) const = default;
};

// The view of one VM pass.
struct VMView {
  // Set when the socket table could not be read: the held VMs' lives are then
  // unknown, and the store is trusted.
  std::optional<Error> TableUnread = {};
  // By owner: each held VM still desired, by the socket table. An owner whose
  // ID names no directory never ran here and is not listed.
  std::unordered_map<std::string, Life> Held = {};
  // By owner: each desired VM that a start is for (not held, or held with
  // its QEMU gone), by its unit and a connection.
  std::unordered_map<std::string, Life> ToStart = {};
  // Strays not shown by an earlier view of this run, sorted by owner.
  std::vector<Stray> NewStrays = {};
};

// Whether a disk is plugged into its VM's current QEMU.
enum class Plugged {
  kYes,
  kNo,       // not plugged, or the VM does not run
  kUnknown,  // could not be told now; asked again on a later pass
};

// The view of one attachment pass.
struct DiskView {
  // By Status.ID: each held attachment still desired.
  std::unordered_map<std::string, Plugged> Held = {};
  // By VM ID: each VM of a desired attachment that no QEMU serves at this
  // look (none listens on its QMP socket); true at the first look of this
  // run that finds it so, false at the looks after, until a QEMU serves it
  // again.
  std::unordered_map<std::string, bool> VMsDown = {};
};

}  // namespace compute::host
