/*
 * Checks on one thread when a post makes the descriptor readable and what Take then yields, with a
 * poll in place of a waiting thread.
 */
#include "domain/held_inbox.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace compute::domain {
namespace {

ComputeVM owned(std::string owner) {
  ComputeVM vm;
  vm.OwnerID = std::move(owner);
  return vm;
}

bool woken(const HeldInbox& inbox) {
  pollfd p{.fd = inbox.Fd(), .events = POLLIN, .revents = 0};
  // A zero timeout asks without blocking, so an unreadable descriptor gives 0.
  return ::poll(&p, 1, 0) == 1;
}

TEST(HeldInbox, ASteadyListWakesNobodyUnlessTheThreadLacksSomeOfIt) {
  HeldInbox inbox;
  ASSERT_GE(inbox.Fd(), 0);
  const std::vector<ComputeVM> held = {owned("web"), owned("db")};
  inbox.Post(held);
  ASSERT_TRUE(woken(inbox));
  std::optional<std::vector<std::string>> owners;
  ASSERT_TRUE(inbox.Take(owners));
  EXPECT_EQ(owners, (std::vector<std::string>{"web", "db"}));

  inbox.Post(held);
  EXPECT_FALSE(woken(inbox));
  inbox.SetIncomplete(true);
  // The same list goes out again because of the flag alone; Take does not clear it, so later posts
  // would wake too.
  inbox.Post(held);
  ASSERT_TRUE(woken(inbox));
  ASSERT_TRUE(inbox.Take(owners));
  EXPECT_EQ(owners, (std::vector<std::string>{"web", "db"}));
  // Nothing new since: woken for nothing, nothing to take.
  ASSERT_TRUE(inbox.Take(owners));
  EXPECT_FALSE(owners.has_value());

  inbox.Stop();
  ASSERT_TRUE(woken(inbox));
  EXPECT_FALSE(inbox.Take(owners));
}

}  // namespace
}  // namespace compute::domain
