#include "qemu/usernet.h"

#include <gtest/gtest.h>

namespace compute::qemu {
namespace {

TEST(HostPortForSSH, ReadsTheForwardToPort22) {
  struct Case {
    std::string_view text;
    int64_t port = 0;
    std::string_view error;
  };
  const Case cases[] = {
      // As QEMU 7.2 answers, CR LF included.
      {"Hub -1 (net0):\r\n  Protocol[State]    FD  Source Address  Port   Dest. Address  Port "
       "RecvQ SendQ\r\n  TCP[HOST_FORWARD]   9               * 12345       10.0.2.15    22     0 "
       "    0\r\n",
       12345, ""},
      {"  TCP[ESTABLISHED]  12       127.0.0.1 40000       10.0.2.15    22     0     0\n"
       "  TCP[HOST_FORWARD]  9 * 2222 10.0.2.15 22 0 0\n"
       "  TCP[HOST_FORWARD]  10 * 8080 10.0.2.15 80 0 0\n",
       2222, ""},
      {"Hub -1 (net0):\r\n  Protocol[State]    FD  Source Address  Port   Dest. Address  Port "
       "RecvQ SendQ\r\n",
       0, "info usernet: no forward to port 22"},
      {"", 0, "info usernet: no forward to port 22"},
      {"  TCP[HOST_FORWARD] 9 * 1 10.0.2.15 22 0 0\n  TCP[HOST_FORWARD] 9 * 2 10.0.2.15 22 0 0\n",
       0, "info usernet: more than one forward to port 22"},
      {"  TCP[HOST_FORWARD] 9 * 99999 10.0.2.15 22 0 0", 0,
       "info usernet: unreadable forward \"  TCP[HOST_FORWARD] 9 * 99999 10.0.2.15 22 0 0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = HostPortForSSH(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.port);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace compute::qemu
