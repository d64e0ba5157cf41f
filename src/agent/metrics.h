// The agent's metrics in the Prometheus text format, served at /metrics when
// the configuration asks for it: passes, control-plane requests, what the host
// holds and the steps that change it, and each VM held.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/health.h"
#include "agent/passes.h"
#include "base/error.h"
#include "cplclient/client.h"
#include "domain/records.h"
#include "host/view.h"
#include "host/vm_cgroups.h"
#include "reconcile/reconcile.h"

namespace compute::agent {

// Every metric is there from the start (counters at 0), so a scrape shows
// each family whatever has happened yet; the series of a VM, labelled by its
// owner ID, are there while the VM state file holds it. The recording calls
// are safe from any thread and never throw: a metric that cannot be recorded
// is dropped.
class Metrics {
 public:
  // Listens on host (as written, brackets around IPv6) and port (0: the
  // kernel picks one) with a serving thread of its own; fails when the
  // address cannot be bound. Call with SIGINT and SIGTERM blocked, so that
  // the serving thread inherits the mask. Each scrape reads the VMs' CPU
  // time and memory from cgroups; without them those series are absent.
  static Result<std::unique_ptr<Metrics>> Serve(
      const std::string& host, int port, std::string_view version,
      std::optional<host::VMCgroups> cgroups = std::nullopt);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // host:port as bound.
  const std::string& Address() const;

  // A pass of loop ended; held is how many records its store held at the
  // end, when the pass got that far.
  void PassEnded(List loop, PassOutcome outcome, std::chrono::nanoseconds took,
                 std::optional<size_t> held) noexcept;
  void StepEnded(reconcile::Step step, bool ok) noexcept;
  void RequestEnded(const cplclient::RequestEvent& e) noexcept;
  // A start of the owner's VM went through after took, its start duration
  // from now on; a restart also counts among the VM's restarts.
  void VMStarted(const std::string& ownerID, std::chrono::nanoseconds took, bool restart) noexcept;
  // A VM pass that reconciled ended with held in the state file: each of
  // them is up when view saw its QEMU run, down otherwise. The series of
  // every other VM go, so their number stays that of the VMs held.
  void VMPassEnded(const std::vector<domain::ComputeVM>& held, const host::VMView& view) noexcept;
  // The owners whose VM, dying soon after each start, waits for its next
  // start, and until when (on the monotonic clock); the others wait no more.
  void VMRestartWaits(
      const std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>&
          waits) noexcept;

 private:
  struct Impl;
  explicit Metrics(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace compute::agent
