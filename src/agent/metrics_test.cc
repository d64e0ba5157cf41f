/*
 * Runs a real metrics server on loopback, feeds it through the recording calls, then fetches the
 * text with a scrape and looks up single series by name and labels. Servers that should start come
 * from serve, on a port the kernel picks, which the tests read back from Address. For VMs the
 * order of calls matters: VMStarted alone shows nothing, and a VM's series appear once VMPassEnded
 * names its owner among the held. The VM tests therefore record starts first, end the pass, and
 * scrape last. CPU time and memory come from a fake cgroup tree in a temporary directory, read at
 * scrape time.
 */
#include "agent/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "support/cgroups.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/scrape.h"

namespace compute::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::PortOf;
using testsupport::Scrape;
using testsupport::SeriesValue;

// A failed start is reported with ADD_FAILURE because the ASSERT macros cannot return from a
// function that has a result. The test goes on with a null pointer, so each caller must
// ASSERT_TRUE what it gets before using it.
std::unique_ptr<Metrics> serve(std::optional<host::VMCgroups> cgroups = std::nullopt) {
  Result<std::unique_ptr<Metrics>> m = Metrics::Serve("127.0.0.1", 0, "1.2.3", std::move(cgroups));
  if (!m) ADD_FAILURE() << m.error().message();
  return m ? std::move(*m) : nullptr;
}

TEST(Metrics, EveryFamilyIsThereFromTheStart) {
  std::unique_ptr<Metrics> m = serve();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Address().starts_with("127.0.0.1:")) << m->Address();
  ASSERT_GT(PortOf(m->Address()), 0) << m->Address();
  std::optional<std::string> text = Scrape(PortOf(m->Address()));
  ASSERT_TRUE(text);
  const std::string zero[] = {
      R"(compute_passes_total{loop="vm",result="ok"})",
      R"(compute_passes_total{loop="attachment",result="failed"})",
      R"(compute_pass_duration_seconds_count{loop="vm"})",
      R"(compute_last_ok_pass_timestamp_seconds{loop="attachment"})",
      R"(compute_cpl_requests_total{method="GET",outcome="ok",path="/api/v1/vm/compute/all"})",
      R"(compute_cpl_requests_total{method="PUT",outcome="transport",path="/api/v1/attachment/compute/all"})",
      R"(compute_cpl_request_duration_seconds_count{method="PUT",path="/api/v1/vm/compute/all"})",
      "compute_vms_held",
      "compute_attachments_held",
      "compute_vm_starts_total",
      "compute_vm_start_failures_total",
      "compute_vm_stops_total",
      "compute_vm_stop_failures_total",
      "compute_disk_attaches_total",
      "compute_disk_attach_failures_total",
      "compute_disk_detaches_total",
      "compute_disk_detach_failures_total",
  };
  // SeriesValue gives nullopt for an absent series, and nullopt never equals 0.0, so this one
  // comparison checks both that the series is there and that it is zero.
  for (const std::string& series : zero) {
    EXPECT_EQ(SeriesValue(*text, series), 0.0) << series << "\n" << *text;
  }
  EXPECT_EQ(SeriesValue(*text, R"(compute_build_info{version="1.2.3"})"), 1.0) << *text;
  EXPECT_NE(text->find("# TYPE compute_pass_duration_seconds histogram"), std::string::npos);
  EXPECT_NE(text->find("# TYPE compute_passes_total counter"), std::string::npos);
}

TEST(Metrics, RecordsPassesStepsAndRequests) {
  std::unique_ptr<Metrics> m = serve();
  ASSERT_TRUE(m);
  // The two VM passes took 1.5 s and 0.5 s, so the histogram's count is 2 and its sum 2 s, while
  // only the shorter one falls in the bucket up to 1 s. The held gauge follows the later pass: 2,
  // not 3.
  m->PassEnded(List::kVMs, PassOutcome::kOk, 1500ms, 3);
  m->PassEnded(List::kVMs, PassOutcome::kPutFailed, 500ms, 2);
  // Neither attachment pass knows what its store held, so the held gauge stays at its starting 0.
  // As neither was ok, the time of the last good pass stays 0 too.
  m->PassEnded(List::kAttachments, PassOutcome::kGetFailed, 200ms, std::nullopt);
  m->PassEnded(List::kAttachments, PassOutcome::kFailed, 0ms, std::nullopt);
  // The totals count failed steps as well: three starts of which one failed give 3 and 1, the
  // single failed stop gives 1 and 1, and two detaches of which one failed give 2 and 1.
  for (auto [step, ok] : {std::pair{reconcile::Step::kVMStart, true},
                          {reconcile::Step::kVMStart, false},
                          {reconcile::Step::kVMStart, true},
                          {reconcile::Step::kVMStop, false},
                          {reconcile::Step::kDiskAttach, true},
                          {reconcile::Step::kDiskDetach, false},
                          {reconcile::Step::kDiskDetach, true}}) {
    m->StepEnded(step, ok);
  }
  // Both GET requests share a method and path but differ in outcome. The counter keeps them apart,
  // 1 each, while the duration has no outcome label and so sums both: 20 ms and 30 ms make 0.05 s.
  m->RequestEnded({.Method = "GET",
                   .Path = "/api/v1/vm/compute/all",
                   .Outcome = cplclient::kOutcomeOK,
                   .Duration = 20ms});
  m->RequestEnded({.Method = "GET",
                   .Path = "/api/v1/vm/compute/all",
                   .Outcome = cplclient::kOutcomeStatus,
                   .Duration = 30ms});
  // At 15 s this request lies beyond the 10 s bucket, which must therefore stay at 0.
  m->RequestEnded({.Method = "PUT",
                   .Path = "/api/v1/attachment/compute/all",
                   .Outcome = cplclient::kOutcomeTransport,
                   .Duration = 15s});
  std::optional<std::string> text = Scrape(PortOf(m->Address()));
  ASSERT_TRUE(text);
  const std::pair<std::string, double> want[] = {
      {R"(compute_passes_total{loop="vm",result="ok"})", 1},
      {R"(compute_passes_total{loop="vm",result="put_failed"})", 1},
      {R"(compute_passes_total{loop="vm",result="get_failed"})", 0},
      {R"(compute_passes_total{loop="attachment",result="get_failed"})", 1},
      {R"(compute_passes_total{loop="attachment",result="failed"})", 1},
      {R"(compute_pass_duration_seconds_count{loop="vm"})", 2},
      {R"(compute_pass_duration_seconds_sum{loop="vm"})", 2},
      {R"(compute_pass_duration_seconds_bucket{loop="vm",le="1"})", 1},
      {R"(compute_pass_duration_seconds_count{loop="attachment"})", 2},
      {R"(compute_last_ok_pass_timestamp_seconds{loop="attachment"})", 0},
      {"compute_vms_held", 2},  // after the last pass
      {"compute_attachments_held", 0},
      {"compute_vm_starts_total", 3},
      {"compute_vm_start_failures_total", 1},
      {"compute_vm_stops_total", 1},
      {"compute_vm_stop_failures_total", 1},
      {"compute_disk_attaches_total", 1},
      {"compute_disk_attach_failures_total", 0},
      {"compute_disk_detaches_total", 2},
      {"compute_disk_detach_failures_total", 1},
      {R"(compute_cpl_requests_total{method="GET",outcome="ok",path="/api/v1/vm/compute/all"})", 1},
      {R"(compute_cpl_requests_total{method="GET",outcome="status",path="/api/v1/vm/compute/all"})",
       1},
      {R"(compute_cpl_requests_total{method="PUT",outcome="transport",path="/api/v1/attachment/compute/all"})",
       1},
      {R"(compute_cpl_request_duration_seconds_count{method="GET",path="/api/v1/vm/compute/all"})",
       2},
      {R"(compute_cpl_request_duration_seconds_sum{method="GET",path="/api/v1/vm/compute/all"})",
       0.05},
      {R"(compute_cpl_request_duration_seconds_bucket{method="PUT",path="/api/v1/attachment/compute/all",le="10"})",
       0},
  };
  for (const auto& [series, value] : want) {
    std::optional<double> got = SeriesValue(*text, series);
    ASSERT_TRUE(got) << series << "\n" << *text;
    // The durations are added up as floating point, so a sum such as 0.05 may be off in its last
    // digits.
    EXPECT_NEAR(*got, value, 1e-9) << series;
  }
  // The time of the good pass: now, in seconds since the epoch.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::optional<double> lastOk =
      SeriesValue(*text, R"(compute_last_ok_pass_timestamp_seconds{loop="vm"})");
  ASSERT_TRUE(lastOk);
  // The lower bound rules out a value still at 0. The upper one holds because now was read after
  // the scrape, and it would also catch a time written in milliseconds.
  EXPECT_GT(*lastOk, now - 3600);
  EXPECT_LE(*lastOk, now);
}

TEST(Metrics, AnAddressThatCannotBeBoundFailsWithTheCause) {
  // Keeps its port bound until the test ends, so the server below cannot get it.
  testsupport::LoopbackListener taken;
  const std::string port = std::to_string(taken.port());
  Result<std::unique_ptr<Metrics>> m = Metrics::Serve("127.0.0.1", taken.port(), "v");
  ASSERT_FALSE(m);
  // The whole message is compared: the address asked for, the call that failed and the system's
  // text for the error.
  EXPECT_EQ(m.error().message(), "listen on 127.0.0.1:" + port + ": bind: Address already in use");
  // An address of no interface of this host.
  m = Metrics::Serve("192.0.2.1", 9101, "v");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "listen on 192.0.2.1:9101: bind: Cannot assign requested address");
}

TEST(Metrics, ScrapesAreServedWhileSlowClientsHoldConnections) {
  std::unique_ptr<Metrics> m = serve();
  ASSERT_TRUE(m);
  const int port = PortOf(m->Address());
  // Three clients that send half a request head and then wait, holding their
  // connections for the whole test. A scrape must not wait for them (the
  // scrape itself gives up after 10 s).
  std::vector<base::UniqueFd> slow;
  for (int i = 0; i < 3; ++i) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    // The empty line that ends a request head is missing, so the server has to expect more from
    // this client.
    const std::string_view half = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::write(fd.get(), half.data(), half.size()), static_cast<ssize_t>(half.size()));
    // Moved into the vector to outlive the loop; closed here, the connection would no longer hold
    // anything up. The vector is declared after the server, so these sockets close before the
    // server goes.
    slow.push_back(std::move(fd));
  }
  std::optional<std::string> text = Scrape(port);
  ASSERT_TRUE(text) << "a scrape waited for the slow clients";
  // Checks only that the series is there; an optional holding 0 counts as true.
  EXPECT_TRUE(SeriesValue(*text, "compute_vms_held")) << *text;
}

// Records with nothing but the owner ID filled in, in the order given.
std::vector<domain::ComputeVM> vmsOf(std::initializer_list<std::string> owners) {
  std::vector<domain::ComputeVM> vms;
  for (const std::string& owner : owners) vms.push_back({.OwnerID = owner});
  return vms;
}

// Each series of one VM as a scrape shows it; nullopt for an absent one.
struct VMValues {
  // The empty defaults let an expectation name only the series it wants: a field left out means
  // that the series must be absent.
  std::optional<double> up = {};
  std::optional<double> restarts = {};
  std::optional<double> startSeconds = {};
  std::optional<double> cpuSeconds = {};
  std::optional<double> memoryBytes = {};
  // An absent series differs from one at 0, and numbers must match exactly, so an expected value
  // has to be the very double that the scrape yields.
  bool operator==(const VMValues&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VMValues. Without it a failed comparison would print raw bytes.
void PrintTo(const VMValues& v, std::ostream* os) {
  auto show = [](std::optional<double> x) { return x ? std::to_string(*x) : std::string("-"); };
  *os << "up " << show(v.up) << " restarts " << show(v.restarts) << " start "
      << show(v.startSeconds) << " cpu " << show(v.cpuSeconds) << " memory " << show(v.memoryBytes);
}

// The owner goes into the label as it is, so this suits only IDs that need no escaping.
// LabelValuesAreEscaped spells out its series itself for that reason.
VMValues valuesOf(const std::string& text, const std::string& owner) {
  auto at = [&](const std::string& name) {
    return SeriesValue(text, name + "{owner_id=\"" + owner + "\"}");
  };
  return {.up = at("compute_vm_up"),
          .restarts = at("compute_vm_restarts_total"),
          .startSeconds = at("compute_vm_start_duration_seconds"),
          .cpuSeconds = at("compute_vm_cpu_seconds_total"),
          .memoryBytes = at("compute_vm_memory_bytes")};
}

class VMMetrics : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees the cgroup tree of another.
  testsupport::TempDir dir_;
};

// Passes one after the other, each with what the VMs did in it and what the
// scrape after it shows.
TEST_F(VMMetrics, SeriesFollowTheVMsHeldAndWhatThePassSaw) {
  const testsupport::FakeCgroups fake = testsupport::MakeUserManagerCgroups(dir_.path());
  // CPU time is given in microseconds and memory in bytes: 1500000 shows up as 1.5 s and 64 << 20
  // as 67108864 bytes. For db-2 below, 250 becomes 0.00025 s.
  testsupport::WriteVMCgroup(fake, "web-1", 1500000, 64 << 20);
  testsupport::WriteVMCgroup(fake, "db-2", 250, 4096);
  Result<host::VMCgroups> cgroups = host::VMCgroups::Find(fake.selfFile, fake.root);
  ASSERT_TRUE(cgroups) << cgroups.error().message();
  std::unique_ptr<Metrics> m = serve(*cgroups);
  ASSERT_TRUE(m);
  const int port = PortOf(m->Address());

  const host::Life running{.Running = true};
  const host::Life gone{.Running = false, .Seen = "its qmp socket has no listener"};
  const VMValues absent;
  std::optional<std::string> text = Scrape(port);
  ASSERT_TRUE(text);
  EXPECT_EQ(valuesOf(*text, "web-1"), absent) << *text;

  // The first pass started web-1 and held db-2 from before, found running.
  m->VMStarted("web-1", 2500ms, false);
  text = Scrape(port);  // web-1 is not held before its pass ends
  ASSERT_TRUE(text);
  EXPECT_EQ(valuesOf(*text, "web-1"), absent) << *text;
  // The view lists web-1 only as due to start, so its up of 1 below comes from the VMStarted
  // before this call.
  m->VMPassEnded(vmsOf({"db-2", "web-1"}),
                 {.Held = {{"db-2", running}}, .ToStart = {{"web-1", {}}}});
  text = Scrape(port);
  ASSERT_TRUE(text);
  // Its start has just seen it answer "running", after the pass's look.
  EXPECT_EQ(
      valuesOf(*text, "web-1"),
      (VMValues{
          .up = 1, .restarts = 0, .startSeconds = 2.5, .cpuSeconds = 1.5, .memoryBytes = 64 << 20}))
      << *text;
  // No start of db-2 was ever told to this server, so it has no start duration, yet its restart
  // counter is there at 0.
  EXPECT_EQ(valuesOf(*text, "db-2"),
            (VMValues{.up = 1, .restarts = 0, .cpuSeconds = 0.00025, .memoryBytes = 4096}))
      << *text;

  // The next found web-1's QEMU gone and started it again; db-2 is no longer
  // desired and was stopped; a start of new-3 went through, yet its record
  // could not be stored; old-4, whose QEMU ran, was adopted.
  for (int restarts : {1, 2}) {
    // The same events happen twice. Restarts of web-1 add up to 1 and then 2, while its start
    // duration remains that of the latest start, 4 s. The trace names the round in a failure.
    SCOPED_TRACE(restarts);
    m->VMStarted("web-1", 4s, true);
    m->VMStarted("new-3", 1s, false);
    m->VMStarted("old-4", 250ms, false);
    // The view still has web-1 as gone, but its restart came after that look, so it counts as up.
    // Being in the held list is what decides whether an owner has series, which leaves out new-3
    // despite its start.
    m->VMPassEnded(vmsOf({"web-1", "old-4"}),
                   {.Held = {{"web-1", gone}}, .ToStart = {{"new-3", {}}, {"old-4", running}}});
    text = Scrape(port);
    ASSERT_TRUE(text);
    EXPECT_EQ(valuesOf(*text, "web-1"), (VMValues{.up = 1,
                                                  .restarts = restarts,
                                                  .startSeconds = 4,
                                                  .cpuSeconds = 1.5,
                                                  .memoryBytes = 64 << 20}))
        << *text;
    // The cgroup of db-2 is still in the fake tree, so this also shows that CPU time and memory
    // are given for held VMs only.
    EXPECT_EQ(valuesOf(*text, "db-2"), absent) << *text;
    EXPECT_EQ(valuesOf(*text, "new-3"), absent) << *text;
    // No unit of its own in the tree: no CPU time or memory.
    EXPECT_EQ(valuesOf(*text, "old-4"), (VMValues{.up = 1, .restarts = 0, .startSeconds = 0.25}))
        << *text;
  }

  // A pass that found web-1 gone and did not start it (a policy that
  // trusts the state file).
  m->VMPassEnded(vmsOf({"web-1"}), {.Held = {{"web-1", gone}}});
  text = Scrape(port);
  ASSERT_TRUE(text);
  // The starts told before earlier passes no longer count: a start makes a VM up only for the pass
  // that ends next, after which the view decides.
  EXPECT_EQ(valuesOf(*text, "web-1").up, 0) << *text;

  // A pass that held web-1 again, running, and nothing else; then one that
  // held nothing at all.
  m->VMPassEnded(vmsOf({"web-1"}), {.Held = {{"web-1", running}}});
  text = Scrape(port);
  ASSERT_TRUE(text);
  EXPECT_EQ(valuesOf(*text, "web-1").up, 1) << *text;
  EXPECT_EQ(valuesOf(*text, "old-4"), absent) << *text;
  m->VMPassEnded({}, {});
  text = Scrape(port);
  ASSERT_TRUE(text);
  EXPECT_EQ(valuesOf(*text, "web-1"), absent) << *text;
  // Looks for the label itself, so a leftover series of whichever owner would be found, also one
  // that no check above names.
  EXPECT_EQ(text->find("owner_id="), std::string::npos) << *text;
}

TEST_F(VMMetrics, NoCPUOrMemoryWithoutCgroups) {
  std::unique_ptr<Metrics> m = serve();
  ASSERT_TRUE(m);
  m->VMPassEnded(vmsOf({"web-1"}), {.Held = {{"web-1", {.Running = true}}}});
  std::optional<std::string> text = Scrape(PortOf(m->Address()));
  ASSERT_TRUE(text);
  // The two cgroup series are absent rather than 0, and the others do not depend on cgroups.
  EXPECT_EQ(valuesOf(*text, "web-1"), (VMValues{.up = 1, .restarts = 0})) << *text;
}

// Owner IDs that pass the identifier rule need no escaping; the text stays
// well formed whatever a record holds.
TEST_F(VMMetrics, LabelValuesAreEscaped) {
  std::unique_ptr<Metrics> m = serve();
  ASSERT_TRUE(m);
  // The ID holds a quote, a backslash and a line feed, which the text must show as two characters
  // each; the raw string below is that escaped form. The view is empty, so the VM is held but not
  // seen running, and its up is 0.
  m->VMPassEnded(vmsOf({"a\"b\\c\nd"}), {});
  std::optional<std::string> text = Scrape(PortOf(m->Address()));
  ASSERT_TRUE(text);
  EXPECT_EQ(SeriesValue(*text, R"(compute_vm_up{owner_id="a\"b\\c\nd"})"), 0.0) << *text;
}

}  // namespace
}  // namespace compute::agent
