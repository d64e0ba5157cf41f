#include "agent/metrics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <utility>

#include "base/bind.h"
#include "wire/paths.h"

namespace compute::agent {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Scrapes are served by this many workers, each read or write of a request
// bounded by the limit.
constexpr int kServeThreads = 4;
constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(3);

constexpr std::array<std::string_view, 2> kLoopNames = {"vm", "attachment"};
constexpr std::array<std::string_view, 4> kOutcomeNames = {"ok", "get_failed", "put_failed",
                                                           "failed"};

std::string_view nameOf(Loop loop) { return kLoopNames[static_cast<size_t>(loop)]; }

std::string_view nameOf(PassOutcome outcome) {
  switch (outcome) {
    case PassOutcome::kOk:
      return kOutcomeNames[0];
    case PassOutcome::kGetFailed:
      return kOutcomeNames[1];
    case PassOutcome::kPutFailed:
      return kOutcomeNames[2];
    case PassOutcome::kFailed:
      break;
  }
  return kOutcomeNames[3];
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

Histogram::BucketBoundaries passBuckets() {
  return {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800};
}

Histogram::BucketBoundaries requestBuckets() {
  return {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15};
}

}  // namespace

struct Metrics::Impl {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  Family<Histogram>* passDuration = nullptr;
  Family<Counter>* passes = nullptr;
  Family<Gauge>* lastOkPass = nullptr;
  Family<Counter>* requests = nullptr;
  Family<Histogram>* requestDuration = nullptr;
  Gauge* vmsHeld = nullptr;
  Gauge* attachmentsHeld = nullptr;
  // Per step: attempts and failures.
  std::map<reconcile::Step, std::pair<Counter*, Counter*>> steps;
  std::unique_ptr<prometheus::Exposer> exposer;
  std::string address;

  explicit Impl(std::string_view version) {
    passDuration = &prometheus::BuildHistogram()
                        .Name("compute_pass_duration_seconds")
                        .Help("How long each sync pass took, per loop.")
                        .Register(*registry);
    passes = &prometheus::BuildCounter()
                  .Name("compute_passes_total")
                  .Help(
                      "Sync passes ended, per loop and result (ok, get_failed, put_failed, "
                      "failed).")
                  .Register(*registry);
    lastOkPass = &prometheus::BuildGauge()
                      .Name("compute_last_ok_pass_timestamp_seconds")
                      .Help(
                          "When the last pass that ended ok ended, per loop, in seconds since "
                          "the Unix epoch; 0 before the first.")
                      .Register(*registry);
    for (std::string_view loop : kLoopNames) {
      passDuration->Add({{"loop", std::string(loop)}}, passBuckets());
      lastOkPass->Add({{"loop", std::string(loop)}});
      for (std::string_view result : kOutcomeNames) {
        passes->Add({{"loop", std::string(loop)}, {"result", std::string(result)}});
      }
    }
    requests = &prometheus::BuildCounter()
                    .Name("compute_cpl_requests_total")
                    .Help(
                        "Control-plane requests, per method, path and outcome (ok; "
                        "not_modified: a 304 to a conditional GET; status: another answer "
                        "other than 200; transport: no answer or one cut short; "
                        "invalid: an unusable request or answer).")
                    .Register(*registry);
    requestDuration = &prometheus::BuildHistogram()
                           .Name("compute_cpl_request_duration_seconds")
                           .Help("How long each control-plane request took, per method and path.")
                           .Register(*registry);
    for (std::string_view method : {"GET", "PUT"}) {
      for (std::string_view path : {wire::kVMPath, wire::kAttachmentPath}) {
        requestDuration->Add({{"method", std::string(method)}, {"path", std::string(path)}},
                             requestBuckets());
        for (std::string_view outcome :
             {cplclient::kOutcomeOK, cplclient::kOutcomeNotModified, cplclient::kOutcomeStatus,
              cplclient::kOutcomeTransport, cplclient::kOutcomeInvalid}) {
          requests->Add({{"method", std::string(method)},
                         {"path", std::string(path)},
                         {"outcome", std::string(outcome)}});
        }
      }
    }
    vmsHeld = &prometheus::BuildGauge()
                   .Name("compute_vms_held")
                   .Help("VMs in the VM state file after the last pass that reconciled.")
                   .Register(*registry)
                   .Add({});
    attachmentsHeld = &prometheus::BuildGauge()
                           .Name("compute_attachments_held")
                           .Help(
                               "Attachments in the attachment state file after the last pass that "
                               "reconciled.")
                           .Register(*registry)
                           .Add({});
    auto counter = [&](const char* name, const char* help) {
      return &prometheus::BuildCounter().Name(name).Help(help).Register(*registry).Add({});
    };
    steps[reconcile::Step::kVMStart] = {
        counter("compute_vm_starts_total", "VM starts tried."),
        counter("compute_vm_start_failures_total", "VM starts that failed.")};
    steps[reconcile::Step::kVMStop] = {
        counter("compute_vm_stops_total", "VM stops tried."),
        counter("compute_vm_stop_failures_total",
                "VM stops whose unit did not stop or whose directory was not removed.")};
    steps[reconcile::Step::kDiskAttach] = {
        counter("compute_disk_attaches_total", "Disk hot-plugs tried."),
        counter("compute_disk_attach_failures_total", "Disk hot-plugs that failed.")};
    steps[reconcile::Step::kDiskDetach] = {
        counter("compute_disk_detaches_total", "Disk unplugs tried."),
        counter("compute_disk_detach_failures_total", "Disk unplugs that failed.")};
    prometheus::BuildGauge()
        .Name("compute_build_info")
        .Help("The agent's version, as a label; always 1.")
        .Register(*registry)
        .Add({{"version", std::string(version)}})
        .Set(1);
  }
};

Metrics::Metrics(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Metrics::~Metrics() = default;

Result<std::unique_ptr<Metrics>> Metrics::Serve(const std::string& host, int port,
                                                std::string_view version) {
  const std::string at = fmt::format("{}:{}", host, port);
  if (port != 0) {
    // The library reports a failed bind without its cause; a bind of our own
    // first (dropped at once) gives the system's reason, such as a port taken.
    if (Result<> bound = base::TryBind(host, port); !bound) {
      return Wrap(bound.error(), "listen on {}", at);
    }
  }
  try {
    auto impl = std::make_unique<Impl>(version);
    // Several workers, and a short limit on each read and write: a client that
    // trickles its request or idles on its connection holds one worker for a
    // few seconds, not every scrape for half a minute.
    impl->exposer = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
        "listening_ports", at, "num_threads", std::to_string(kServeThreads), "request_timeout_ms",
        std::to_string(kRequestTimeout.count())});
    impl->exposer->RegisterCollectable(impl->registry);
    const std::vector<int> ports = impl->exposer->GetListeningPorts();
    impl->address = fmt::format("{}:{}", host, ports.empty() ? port : ports.front());
    return std::unique_ptr<Metrics>(new Metrics(std::move(impl)));
  } catch (const std::exception& ex) {
    return Fail("listen on {}: {}", at, ex.what());
  }
}

const std::string& Metrics::Address() const { return impl_->address; }

void Metrics::PassEnded(Loop loop, PassOutcome outcome, std::chrono::nanoseconds took,
                        std::optional<size_t> held) noexcept {
  try {
    const std::string name(nameOf(loop));
    impl_->passDuration->Add({{"loop", name}}, passBuckets()).Observe(seconds(took));
    impl_->passes->Add({{"loop", name}, {"result", std::string(nameOf(outcome))}}).Increment();
    if (outcome == PassOutcome::kOk) {
      impl_->lastOkPass->Add({{"loop", name}})
          .Set(seconds(std::chrono::system_clock::now().time_since_epoch()));
    }
    if (held) {
      (loop == Loop::kVM ? impl_->vmsHeld : impl_->attachmentsHeld)
          ->Set(static_cast<double>(*held));
    }
  } catch (...) {
  }
}

void Metrics::StepEnded(reconcile::Step step, bool ok) noexcept {
  auto it = impl_->steps.find(step);
  if (it == impl_->steps.end()) return;
  it->second.first->Increment();
  if (!ok) it->second.second->Increment();
}

void Metrics::RequestEnded(const cplclient::RequestEvent& e) noexcept {
  try {
    const std::string method(e.Method);
    const std::string path(e.Path);
    impl_->requests->Add({{"method", method}, {"path", path}, {"outcome", std::string(e.Outcome)}})
        .Increment();
    impl_->requestDuration->Add({{"method", method}, {"path", path}}, requestBuckets())
        .Observe(seconds(e.Duration));
  } catch (...) {
  }
}

}  // namespace compute::agent
