#include "agent/stopper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/runners.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/sample_vm.h"

namespace compute::agent {
namespace {

using namespace std::chrono_literals;

// Stops that end when the test lets them, each owner's once.
struct HeldStops {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> released;
  std::vector<std::string> begun;
  std::atomic<int> ended = 0;

  bool stop(const std::string& owner) {
    std::unique_lock lock(mu);
    begun.push_back(owner);
    cv.wait(lock, [&] { return released.contains(owner); });
    return owner != "fails";
  }
  void release(const std::string& owner) {
    {
      std::lock_guard lock(mu);
      released.insert(owner);
    }
    cv.notify_all();
  }
  size_t begunCount() {
    std::lock_guard lock(mu);
    return begun.size();
  }
};

TEST(Stopper, StopsRunTogetherOncePerOwnerAndTheirEndsAreTakenInTheirOrder) {
  HeldStops h;
  Stopper stopper([&](const std::string& o) { return h.stop(o); }, [&] { ++h.ended; });
  stopper.Begin(testsupport::VMRecord("1", "web"));
  stopper.Begin(testsupport::VMRecord("2", "fails"));
  stopper.Begin(testsupport::VMRecord("1", "web"));  // its stop runs already
  // Both wait at once: neither holds the other up.
  ASSERT_TRUE(testsupport::WaitFor([&] { return h.begunCount() == 2; }, 60s));
  EXPECT_EQ(stopper.Going(), (reconcile::Going{"web", "fails"}));
  EXPECT_TRUE(stopper.IsGoing("web"));
  EXPECT_TRUE(stopper.TakeEnded().empty());

  h.release("fails");
  ASSERT_TRUE(testsupport::WaitFor([&] { return h.ended.load() == 1; }, 60s));
  // Going until its end is taken.
  EXPECT_TRUE(stopper.IsGoing("fails"));
  h.release("web");
  stopper.Wait();
  std::vector<reconcile::StopEnded> ended = stopper.TakeEnded();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].VM.Status.ID, "2");
  EXPECT_FALSE(ended[0].Stopped);
  EXPECT_EQ(ended[1].VM.Status.ID, "1");
  EXPECT_TRUE(ended[1].Stopped);
  EXPECT_TRUE(stopper.Going().empty());
  EXPECT_EQ(h.begunCount(), 2u);

  // The owner may be stopped again once its last stop was taken.
  stopper.Begin(testsupport::VMRecord("3", "web"));
  stopper.Wait();
  EXPECT_EQ(stopper.TakeEnded().size(), 1u);
  EXPECT_EQ(h.begunCount(), 3u);
}

}  // namespace
}  // namespace compute::agent

namespace compute::agent {
namespace {

// A disk of a VM being stopped goes with it: its detach asks nothing of a
// QEMU that may be ending (here there is no socket at all, which would fail).
TEST(HostAttachmentRunner, ADetachOfAVMThatIsGoingIsLeftToItsStop) {
  testsupport::LogCapture log;
  HostAttachmentRunner runner({.WorkDirRoot = "/nonexistent/vms"}, false,
                              [](const std::string& vmID) { return vmID == "a1"; });
  Result<> detached = runner.Detach(testsupport::AttachmentRecord("t1", "a1", "d1"));
  EXPECT_TRUE(detached) << detached.error().message();
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{"level=INFO msg=\"detach left to the vm's stop\" vm=a1 disk=d1"}));
}

}  // namespace
}  // namespace compute::agent
