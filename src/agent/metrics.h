// The agent's metrics in the Prometheus text format, served at /metrics when
// the configuration asks for it: passes, control-plane requests, what the host
// holds and the steps that change it.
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
#include "reconcile/reconcile.h"

namespace compute::agent {

// Every metric is there from the start (counters at 0), so a scrape shows
// each family whatever has happened yet. The recording calls are safe from
// any thread and never throw: a metric that cannot be recorded is dropped.
class Metrics {
 public:
  // Listens on host (as written, brackets around IPv6) and port (0: the
  // kernel picks one) with a serving thread of its own; fails when the
  // address cannot be bound. Call with SIGINT and SIGTERM blocked, so that
  // the serving thread inherits the mask.
  static Result<std::unique_ptr<Metrics>> Serve(const std::string& host, int port,
                                                std::string_view version);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // host:port as bound.
  const std::string& Address() const;

  // A pass of loop ended; held is how many records its store held at the
  // end, when the pass got that far.
  void PassEnded(Loop loop, PassOutcome outcome, std::chrono::nanoseconds took,
                 std::optional<size_t> held) noexcept;
  void StepEnded(reconcile::Step step, bool ok) noexcept;
  void RequestEnded(const cplclient::RequestEvent& e) noexcept;

 private:
  struct Impl;
  explicit Metrics(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace compute::agent
