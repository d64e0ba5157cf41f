/*
 * Pins the exact text and code the error helpers produce, with each caller's context placed in
 * front of its cause.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace compute {
namespace {

Result<int> parsePort(bool ok) {
  // The returned std::unexpected converts to Result<int> through the inherited constructors; Fail
  // passes no code, so the error's code is 0.
  if (!ok) return Fail("port {} out of range", 70000);
  return 22;
}

TEST(Error, FailWrapAndSysErrorComposeContextColonCause) {
  Result<int> bad = parsePort(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "port 70000 out of range");
  Result<int> good = parsePort(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 22);

  auto sys = SysError(ENOENT, "open {}", "x.yml");
  EXPECT_EQ(sys.error().message(), "open x.yml: No such file or directory");
  EXPECT_EQ(sys.error().code(), ENOENT);

  auto wrapped = Wrap(sys.error(), "read config");
  EXPECT_EQ(wrapped.error().message(), "read config: open x.yml: No such file or directory");
  EXPECT_EQ(wrapped.error().code(), ENOENT);  // the root cause's errno survives wrapping
}

}  // namespace
}  // namespace compute
