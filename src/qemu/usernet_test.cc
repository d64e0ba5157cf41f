/*
 * Checks HostPortForSSH on short monitor texts from a table and then on a single line of several
 * megabytes. Each table row pairs a text with either a port or an error message. An empty error
 * means that the call must succeed, and the port is compared only then; otherwise the whole
 * message has to match.
 */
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
  // The second text also holds an established connection to port 22 and a forward to port 80, and
  // neither may count. The last one has no newline at its end, so it covers the final line too.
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

TEST(HostPortForSSH, AHugeUnreadableLineIsQuotedAsAnExcerpt) {
  // One line of 5 MB from a broken QEMU: the error (logged every pass) holds
  // its first KiB and its size, not the whole of it.
  const std::string line =
      "  TCP[HOST_FORWARD] 9 * 99999" + std::string(5 << 20, 'x') + " 10.0.2.15 22 0 0";
  Result<int64_t> got = HostPortForSSH(line);
  ASSERT_FALSE(got);
  const std::string& err = got.error().message();
  // 1200 leaves room for an excerpt of 1024 bytes plus the prefix, the quotes and the size note.
  EXPECT_LT(err.size(), 1200u);
  EXPECT_TRUE(
      err.starts_with("info usernet: unreadable forward \"  TCP[HOST_FORWARD] 9 * 99999xxx"))
      << err.substr(0, 200);
  // The size note stands inside the closing quote because the excerpt is made first and then
  // quoted.
  EXPECT_TRUE(err.ends_with("x\u2026 (" + std::to_string(line.size()) + " bytes in all)\""))
      << err.substr(err.size() - 100);
}

}  // namespace
}  // namespace compute::qemu
