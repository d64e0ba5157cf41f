/*
 * Checks the choice of a port and the claims on it, partly on the real loopback address and partly
 * with scripted draw and listen functions. The scripts go into FindAvailablePortWith and
 * ClaimAvailablePortWith, so that taken ports, used-up draws and the system's answer to port 0
 * come out the same on every run. Claims sit in one set for the whole process, so one that
 * outlived its test would be seen by the next; here each ends with its object in the test body.
 */
#include "qemu/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "support/loopback.h"

namespace compute::qemu {
namespace {

using HeldPort = testsupport::LoopbackListener;

TEST(DrawCandidatePort, StaysWithinRangeAndReachesBothEnds) {
  // Each end has a chance of 1 in 50001 per draw; missing one in 2 million
  // draws happens with a probability of about e^-40.
  int low = kMaxPort, high = kMinPort;
  for (int i = 0; i < 2'000'000; ++i) {
    int p = DrawCandidatePort();
    ASSERT_GE(p, kMinPort);
    ASSERT_LE(p, kMaxPort);
    low = std::min(low, p);
    high = std::max(high, p);
  }
  // Written as numbers, so a changed kMinPort or kMaxPort fails here.
  EXPECT_EQ(low, 10000);
  EXPECT_EQ(high, 60000);
}

TEST(FindAvailablePort, ReturnsAPortThatCanBeListenedOnInRange) {
  Result<int> port = FindAvailablePort();
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_GE(*port, 10000);
  EXPECT_LE(*port, 60000);
  // Released again: it can be taken at once.
  HeldPort again(*port);
  EXPECT_EQ(again.port(), *port);
}

TEST(FindAvailablePort, FirstCandidateThatCanBeBoundWins) {
  std::vector<int> draws = {10000, 60000, 23456};
  size_t next = 0;
  std::vector<int> listened;
  // at() throws past the end, so a fourth draw would fail the test.
  Result<int> port = FindAvailablePortWith([&] { return draws.at(next++); },
                                           [&](int p) -> Result<int> {
                                             listened.push_back(p);
                                             if (p == 23456) return p;
                                             return Fail("taken");
                                           });
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, 23456);
  EXPECT_EQ(listened, (std::vector<int>{10000, 60000, 23456}));
}

TEST(FindAvailablePort, AfterThousandTakenCandidatesTheSystemAssignsOne) {
  int draws = 0;
  std::vector<int> listened;
  // The draws count up from 10000 to 10999, so the modulo never wraps here.
  Result<int> port = FindAvailablePortWith([&] { return 10000 + (draws++ % 50001); },
                                           [&](int p) -> Result<int> {
                                             listened.push_back(p);
                                             if (p == 0) return 5000;  // outside the range
                                             return Fail("taken");
                                           });
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, 5000);
  EXPECT_EQ(draws, 1000);
  // 1000 refused candidates, then the one call with port 0.
  ASSERT_EQ(listened.size(), 1001u);
  EXPECT_EQ(listened.back(), 0);
}

TEST(FindAvailablePort, NoPortAtAllIsAnError) {
  int calls = 0;
  Result<int> port = FindAvailablePortWith([] { return 20000; },
                                           [&](int p) -> Result<int> {
                                             ++calls;
                                             return Fail("listen tcp 127.0.0.1:{}: bind: boom", p);
                                           });
  ASSERT_FALSE(port);
  // The error names port 0: those of the refused candidates are dropped, and only the last
  // listen's is wrapped.
  EXPECT_EQ(port.error().message(), "cannot allocate any port: listen tcp 127.0.0.1:0: bind: boom");
  EXPECT_EQ(calls, 1001);
}

TEST(ListenLoopback, TakenPortFailsAndFreeOneIsReturned) {
  HeldPort held;
  Result<int> taken = ListenLoopback(held.port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "listen tcp 127.0.0.1:" + std::to_string(held.port()) +
                                         ": bind: Address already in use");

  Result<int> any = ListenLoopback(0);
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_GT(*any, 0);
}

TEST(ClaimAvailablePort, StartsSideBySideNeverShareAPort) {
  // Every draw is the same free port, and the kernel hands out 40000 or 40001.
  int nextAssigned = 40000;
  auto draw = [] { return 12345; };
  auto listen = [&](int port) -> Result<int> { return port != 0 ? port : nextAssigned++; };
  // An optional, so that the claim can be ended in mid-test by reset().
  std::optional<ClaimedPort> first(ClaimAvailablePortWith(draw, listen).value());
  EXPECT_EQ(first->Port(), 12345);
  {
    // All 1000 draws give 12345, which is refused as claimed before listen is called; then
    // listen(0) gives 40000.
    Result<ClaimedPort> second = ClaimAvailablePortWith(draw, listen);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->Port(), 40000);
    // The kernel's answer is claimed too: the next start gets another.
    nextAssigned = 40000;
    // The first round ends at 40000, which second still holds, so the insert fails and the loop
    // runs again: another 1000 refused draws, then listen(0) gives 40001.
    Result<ClaimedPort> third = ClaimAvailablePortWith(draw, listen);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(third->Port(), 40001);
  }
  // A claim ends with its start.
  first.reset();
  // With 12345 free again, the first draw is taken and the system is not asked.
  Result<ClaimedPort> again = ClaimAvailablePortWith(draw, listen);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Port(), 12345);
}

}  // namespace
}  // namespace compute::qemu
