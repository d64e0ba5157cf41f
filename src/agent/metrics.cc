/*
 * Serves the agent's Prometheus metrics over HTTP and records what is reported about passes,
 * steps, requests and VMs. The exposer draws on two sources: a registry of long-lived counters,
 * gauges and histograms, updated as events arrive, and VMSeries, which builds its families anew at
 * each scrape so that a VM's series disappear with the VM. Within a VM pass, starts are recorded
 * first and VMPassEnded then settles which VMs are held and up. The reporting methods are
 * noexcept: those that may throw drop the sample rather than disturb their caller.
 */
#include "agent/metrics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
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
// Handed to the exposer as a count of milliseconds, here 3000, so the unit of this type must match
// the option's name.
constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(3);

// Indexed by position in nameOf below, and also used to create the pass counters up front. Both
// uses must agree, or a reported result would open a second series beside the prepared one.
constexpr std::array<std::string_view, 4> kOutcomeNames = {"ok", "get_failed", "put_failed",
                                                           "failed"};

std::string_view nameOf(List loop) { return domain::LoopName(loop); }

// The switch has no default, which lets a compiler warn about an enumerator left out; a value
// outside the enum still gets a name, "failed".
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

// Upper bounds in seconds, in ascending order; the library adds the unbounded last bucket itself.
// A pass of 0.3 s falls in the bucket up to 0.5. Bounds matter only when a series is first
// created, so each Add for this family passes the same list.
Histogram::BucketBoundaries passBuckets() {
  return {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800};
}

// Starts finer than the pass buckets, at 1 ms, and ends at 15 s; anything longer is counted only
// in the unbounded bucket.
Histogram::BucketBoundaries requestBuckets() {
  return {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15};
}

// Whether the pass's look saw the owner's QEMU run: a held VM by the socket
// table, one that the pass was to start or adopt by its unit or socket.
bool seenRunning(const host::VMView& view, const std::string& ownerID) {
  // An entry in Held decides alone, even when it says not running; ToStart is asked only about an
  // owner missing from Held. An owner in neither counts as not running.
  if (auto life = view.Held.find(ownerID); life != view.Held.end()) return life->second.Running;
  auto life = view.ToStart.find(ownerID);
  return life != view.ToStart.end() && life->second.Running;
}

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type) {
  return {.name = name, .help = help, .type = type, .metric = {}};
}

// The reference holds only until the next series is added to the same family, since the vector may
// then move its elements. Callers set the value in the same statement.
prometheus::ClientMetric& addSeries(prometheus::MetricFamily& f, const std::string& ownerID) {
  prometheus::ClientMetric& m = f.metric.emplace_back();
  m.label.push_back({.name = "owner_id", .value = ownerID});
  return m;
}

// The series of each VM held, by owner ID. Recorded by the VM loop (its
// starts may run side by side), collected by the serving threads; the CPU
// time and memory are read at collection, outside the lock.
class VMSeries final : public prometheus::Collectable {
 public:
  // Without cgroups the CPU and memory families stay without series; the others do not depend on
  // it.
  explicit VMSeries(std::optional<host::VMCgroups> cgroups) : cgroups_(std::move(cgroups)) {}

  // Records a start that went through, while its pass is still running. That pass will get the
  // number passes_ + 1: with 4 passes ended, startedIn becomes 5, and PassEnded, having counted up
  // to 5, takes the VM as up even if its view says otherwise. An entry made here has heldAt 0,
  // which keeps it out of scrapes until a pass ends holding it.
  void Started(const std::string& ownerID, double took, bool restart) {
    std::lock_guard lock(mu_);
    auto it = vms_.find(ownerID);
    if (it == vms_.end()) it = vms_.emplace(ownerID, VM{}).first;
    it->second.startSeconds = took;
    // It has just answered "running": up, though the pass's view was taken before.
    it->second.startedIn = passes_ + 1;
    // The count lives in the VM's entry, so it begins at zero again if the VM is dropped and later
    // held anew.
    if (restart) ++it->second.restarts;
  }

  // A steady pass finds every owner already there: no allocation, one lookup
  // per VM in the map and at most two in the view.
  void PassEnded(const std::vector<domain::ComputeVM>& held, const host::VMView& view) {
    std::lock_guard lock(mu_);
    // Must come before the loop, as heldAt and startedIn are compared with this pass's own number.
    // The first pass is therefore 1, which leaves 0 free to mean "none yet".
    ++passes_;
    for (const domain::ComputeVM& vm : held) {
      auto it = vms_.find(vm.OwnerID);
      if (it == vms_.end()) it = vms_.emplace(vm.OwnerID, VM{}).first;
      it->second.heldAt = passes_;
      // Worked out afresh each pass: a start recorded in an earlier pass no longer counts, and
      // only the view can keep the VM up.
      it->second.up = seenRunning(view, vm.OwnerID) || it->second.startedIn == passes_;
    }
    // Also what a start recorded for a VM that did not come to be held.
    std::erase_if(vms_, [&](const auto& entry) { return entry.second.heldAt != passes_; });
  }

  // Replaces the whole list, so a VM that has stopped waiting is dropped by being left out. The
  // list is separate from vms_: a wait is shown whether or not its VM has an entry there.
  void Waits(std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> waits) {
    std::lock_guard lock(mu_);
    waits_ = std::move(waits);
  }

  // A failure, such as running out of memory, costs the scrape its per-VM families only; the
  // registry is collected separately.
  std::vector<prometheus::MetricFamily> Collect() const override {
    try {
      return collect();
    } catch (...) {
      return {};
    }
  }

 private:
  struct VM {
    bool up = false;
    double restarts = 0;
    // Empty until a start is recorded, so a VM that was already running when first held shows no
    // start duration.
    std::optional<double> startSeconds = {};
    uint64_t heldAt = 0;     // the last pass that ended holding it; 0: none yet
    uint64_t startedIn = 0;  // the pass of its last successful start
  };

  // Works in two steps: under the lock it copies the recorded values into the families, then it
  // reads the cgroups with the lock released, so that slow reads do not hold up a pass that wants
  // to record.
  std::vector<prometheus::MetricFamily> collect() const {
    using prometheus::MetricType;
    auto up =
        family("compute_vm_up",
               "1 when the last VM pass saw the VM's QEMU running or started it, 0 otherwise.",
               MetricType::Gauge);
    auto restarts = family("compute_vm_restarts_total",
                           "Starts again of the VM after its QEMU was found gone, since the agent "
                           "started or the VM came to be held.",
                           MetricType::Counter);
    auto startDuration =
        family("compute_vm_start_duration_seconds",
               "How long the VM's last start that went through took.", MetricType::Gauge);
    auto cpu = family("compute_vm_cpu_seconds_total",
                      "CPU time used by the VM's unit (usage_usec of its cgroup's cpu.stat).",
                      MetricType::Counter);
    auto memory = family("compute_vm_memory_bytes",
                         "Memory used by the VM's unit now (its cgroup's memory.current).",
                         MetricType::Gauge);
    auto backoff = family("compute_vm_restart_backoff_seconds",
                          "How long the VM, whose QEMU kept ending soon after its starts, still "
                          "waits before its next start; there only while it waits.",
                          MetricType::Gauge);
    // Copies of the IDs, because vms_ may change as soon as the lock is released.
    std::vector<std::string> owners;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [ownerID, until] : waits_) {
        // The time left is worked out at the scrape: a wait with 30 s to go when recorded shows 18
        // s twelve seconds later. One that has run out is skipped, so no zero or negative value
        // appears even if Waits has not been called since.
        if (until > now) addSeries(backoff, ownerID).gauge.value = seconds(until - now);
      }
      for (const auto& [ownerID, vm] : vms_) {
        // Not held yet: started by a pass still running.
        if (vm.heldAt == 0 || vm.heldAt != passes_) continue;
        owners.push_back(ownerID);
        // A held VM started again by the running pass keeps its heldAt and stays in the scrape.
        // Its restart count and start duration are new at once, while up keeps the last pass's
        // answer until this one ends.
        addSeries(up, ownerID).gauge.value = vm.up ? 1 : 0;
        addSeries(restarts, ownerID).counter.value = vm.restarts;
        if (vm.startSeconds) addSeries(startDuration, ownerID).gauge.value = *vm.startSeconds;
      }
    }
    if (cgroups_) {
      for (const std::string& ownerID : owners) {
        // No answer means no series. A 0 in its place would look like a counter reset and distort
        // rates.
        if (auto used = cgroups_->CPUUsed(ownerID)) {
          addSeries(cpu, ownerID).counter.value = seconds(*used);
        }
        if (auto used = cgroups_->MemoryUsed(ownerID)) {
          addSeries(memory, ownerID).gauge.value = static_cast<double>(*used);
        }
      }
    }
    std::vector<prometheus::MetricFamily> families;
    // Pointers let the families be moved out, where a list of values would copy them. A new family
    // must be added here too, or it is built but not served.
    for (auto* f : {&up, &restarts, &startDuration, &cpu, &memory, &backoff}) {
      families.push_back(std::move(*f));
    }
    return families;
  }

  std::optional<host::VMCgroups> cgroups_;
  // Mutable because collecting is const yet has to lock. Guards vms_, waits_ and passes_.
  mutable std::mutex mu_;
  std::unordered_map<std::string, VM> vms_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> waits_;
  uint64_t passes_ = 0;  // VM passes ended
};

}  // namespace

struct Metrics::Impl {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // The raw pointers here and below refer to objects owned by the registry and stay valid as long
  // as it lives.
  Family<Histogram>* passDuration = nullptr;
  Family<Counter>* passes = nullptr;
  Family<Gauge>* lastOkPass = nullptr;
  Family<Counter>* requests = nullptr;
  Family<Histogram>* requestDuration = nullptr;
  Gauge* vmsHeld = nullptr;
  Gauge* attachmentsHeld = nullptr;
  // Per step: attempts and failures.
  std::map<reconcile::Step, std::pair<Counter*, Counter*>> steps;
  std::shared_ptr<VMSeries> vms;
  // Declared after the registry and vms, so it is destroyed first and its serving threads are gone
  // before the data they read.
  std::unique_ptr<prometheus::Exposer> exposer;
  std::string address;

  Impl(std::string_view version, std::optional<host::VMCgroups> cgroups)
      : vms(std::make_shared<VMSeries>(std::move(cgroups))) {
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
    // Creates each series before anything is reported, so that a scrape shows 0 instead of a gap
    // and the first failure is visible as an increase. For the passes that makes 2 loops times 4
    // results, 8 counters.
    for (List list : {List::kVMs, List::kAttachments}) {
      const std::string_view loop = domain::LoopName(list);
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
    // The same preparation for requests: 2 methods times 2 paths give 4 histograms, and with 5
    // outcomes 20 counters. The label names and values must equal those RequestEnded uses, or its
    // samples land in other series.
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
    // Makes a family with a single series without labels and returns that series, so StepEnded can
    // increment it without a lookup by label.
    auto counter = [&](const char* name, const char* help) {
      return &prometheus::BuildCounter().Name(name).Help(help).Register(*registry).Add({});
    };
    // In each pair the attempts come first and the failures second; StepEnded relies on that
    // order.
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
    // The value carries nothing; the version label is the information, ready to be joined to other
    // series in a query. No pointer is kept, as it does not change again.
    prometheus::BuildGauge()
        .Name("compute_build_info")
        .Help("The agent's version, as a label; always 1.")
        .Register(*registry)
        .Add({{"version", std::string(version)}})
        .Set(1);
  }
};

Metrics::Metrics(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because deleting it through a unique_ptr needs the full
// type.
Metrics::~Metrics() = default;

Result<std::unique_ptr<Metrics>> Metrics::Serve(const std::string& host, int port,
                                                std::string_view version,
                                                std::optional<host::VMCgroups> cgroups) {
  const std::string at = fmt::format("{}:{}", host, port);
  // Port 0 asks the system to choose a port, so there is none to try beforehand.
  if (port != 0) {
    // The library reports a failed bind without its cause; a bind of our own
    // first (dropped at once) gives the system's reason, such as a port taken.
    if (Result<> bound = base::TryBind(host, port); !bound) {
      return Wrap(bound.error(), "listen on {}", at);
    }
  }
  // The exposer reports failure by throwing, for example when the port is taken between the trial
  // bind and its own. Here that becomes an error result like the one above.
  try {
    auto impl = std::make_unique<Impl>(version, std::move(cgroups));
    // Several workers, and a short limit on each read and write: a client that
    // trickles its request or idles on its connection holds one worker for a
    // few seconds, not every scrape for half a minute.
    impl->exposer = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
        "listening_ports", at, "num_threads", std::to_string(kServeThreads), "request_timeout_ms",
        std::to_string(kRequestTimeout.count())});
    // The exposer keeps only weak references to what it is given; the shared pointers in Impl keep
    // both sources alive and served.
    impl->exposer->RegisterCollectable(impl->registry);
    impl->exposer->RegisterCollectable(impl->vms);
    // Asks which port was really opened, so that Address is usable after a request for port 0. If
    // the list is empty, the requested port stands.
    const std::vector<int> ports = impl->exposer->GetListeningPorts();
    impl->address = fmt::format("{}:{}", host, ports.empty() ? port : ports.front());
    return std::unique_ptr<Metrics>(new Metrics(std::move(impl)));
  } catch (const std::exception& ex) {
    return Fail("listen on {}: {}", at, ex.what());
  }
}

const std::string& Metrics::Address() const { return impl_->address; }

void Metrics::PassEnded(List loop, PassOutcome outcome, std::chrono::nanoseconds took,
                        std::optional<size_t> held) noexcept {
  try {
    const std::string name(nameOf(loop));
    // Add with labels already known returns the existing series, so this finds the one made in the
    // constructor.
    impl_->passDuration->Add({{"loop", name}}, passBuckets()).Observe(seconds(took));
    impl_->passes->Add({{"loop", name}, {"result", std::string(nameOf(outcome))}}).Increment();
    // Other outcomes leave the old time in place, so the age of the last good pass keeps growing
    // while passes fail. The wall clock is used because the value is a Unix time.
    if (outcome == PassOutcome::kOk) {
      impl_->lastOkPass->Add({{"loop", name}})
          .Set(seconds(std::chrono::system_clock::now().time_since_epoch()));
    }
    // Without a count the gauge keeps its last value instead of falling to 0.
    if (held) {
      (loop == List::kVMs ? impl_->vmsHeld : impl_->attachmentsHeld)
          ->Set(static_cast<double>(*held));
    }
  } catch (...) {
  }
}

void Metrics::StepEnded(reconcile::Step step, bool ok) noexcept {
  // The map is filled in the constructor and only read afterwards, so it needs no lock, and the
  // counters are atomic. A step without an entry is ignored.
  auto it = impl_->steps.find(step);
  if (it == impl_->steps.end()) return;
  // An attempt is counted whatever its result: three calls with one failure give 3 and 1.
  it->second.first->Increment();
  if (!ok) it->second.second->Increment();
}

void Metrics::RequestEnded(const cplclient::RequestEvent& e) noexcept {
  // Building the strings and label maps may throw, and an exception leaving a noexcept method
  // would end the process.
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

void Metrics::VMStarted(const std::string& ownerID, std::chrono::nanoseconds took,
                        bool restart) noexcept {
  try {
    impl_->vms->Started(ownerID, seconds(took), restart);
  } catch (...) {
  }
}

void Metrics::VMPassEnded(const std::vector<domain::ComputeVM>& held,
                          const host::VMView& view) noexcept {
  try {
    impl_->vms->PassEnded(held, view);
  } catch (...) {
  }
}

void Metrics::VMRestartWaits(
    const std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>&
        waits) noexcept {
  try {
    // Waits takes its list by value, so the copy is made before its lock is taken, and a failed
    // copy leaves the former list in place.
    impl_->vms->Waits(waits);
  } catch (...) {
  }
}

}  // namespace compute::agent
