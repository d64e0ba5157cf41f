/*
 * Probes real loopback sockets to check which port comes back on success, and that a failure
 * carries both the system's text and its errno.
 */
#include "base/bind.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/loopback.h"

namespace compute::base {
namespace {

TEST(ProbeBind, ListenReturnsThePortBoundAndBindTheOneAsked) {
  Result<int> any = ProbeBind("127.0.0.1", 0, BindProbe::kListen);
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_GT(*any, 0);
  // Closed again: the port can be taken at once.
  testsupport::LoopbackListener again(*any);
  EXPECT_EQ(again.port(), *any);

  Result<int> asked = ProbeBind("127.0.0.1", 0, BindProbe::kBind);
  ASSERT_TRUE(asked) << asked.error().message();
  // kBind hands back the number it was given without asking the socket, so 0 stays 0 although the
  // system picked a real port.
  EXPECT_EQ(*asked, 0);
}

TEST(ProbeBind, FailsWithTheSystemsReason) {
  testsupport::LoopbackListener held;
  for (BindProbe probe : {BindProbe::kBind, BindProbe::kListen}) {
    Result<int> taken = ProbeBind("127.0.0.1", held.port(), probe);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "bind: Address already in use");
    EXPECT_EQ(taken.error().code(), EADDRINUSE);

    // Host names are not resolved: inet_pton rejects the text, which gives EINVAL before bind is
    // called.
    Result<int> noAddress = ProbeBind("localhost", 0, probe);
    ASSERT_FALSE(noAddress);
    EXPECT_EQ(noAddress.error().message(), "bind: Invalid argument");
    EXPECT_EQ(noAddress.error().code(), EINVAL);
  }
  Result<> tried = TryBind("[not-v6]", 0);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().message(), "bind: Invalid argument");
}

}  // namespace
}  // namespace compute::base
