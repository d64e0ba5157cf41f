/*
 * Checks how ParseListen splits and judges a listen address, and how ListenAddress gives up its
 * brackets. A table pairs each text and host rule with either the address expected or the exact
 * fault, and one loop runs them all. Results are compared whole through the defaulted operator==
 * of both structs, so a flag set by mistake or a wrong Host or Port text fails a case just as a
 * wrong verdict does.
 */
#include "base/listen.h"

#include <gtest/gtest.h>

#include <optional>

namespace compute::base {
namespace {

TEST(ParseListen, SplitsHostAndPortAndJudgesEachPart) {
  using enum ListenHosts;
  struct Case {
    std::string_view text = {};
    ListenHosts hosts = kAddresses;
    // Decides which outcome the loop checks: when it holds an address, fault is not looked at, so
    // a case that must fail has to leave it nullopt.
    std::optional<ListenAddress> want = {};  // nullopt: the fault below
    ListenFault fault = {};
  };
  // The split is at the last colon, so "::1:9101" gives the host "::1" and the port "9101", and
  // the host is then refused for its missing brackets. Without a colon only NoPort is set and both
  // texts stay empty. A port of "-0" reads as 0, while "-1" and "+1" are refused.
  const Case cases[] = {
      {"127.0.0.1:9101", kAddresses, ListenAddress{.Host = "127.0.0.1", .Port = 9101}},
      {"[::]:0", kAddresses, ListenAddress{.Host = "[::]", .Port = 0}},
      {"0.0.0.0:0", kAddresses, ListenAddress{.Host = "0.0.0.0", .Port = 0}},
      {"[::1]:65535", kAddresses, ListenAddress{.Host = "[::1]", .Port = 65535}},
      {"10.0.0.1:-0", kAddresses, ListenAddress{.Host = "10.0.0.1", .Port = 0}},
      {"127.0.0.1", kAddresses, std::nullopt, {.NoPort = true}},
      {"9101", kAddresses, std::nullopt, {.NoPort = true}},
      {"localhost:9101",
       kAddresses,
       std::nullopt,
       {.BadHost = true, .Host = "localhost", .Port = "9101"}},
      {":9101", kAddresses, std::nullopt, {.BadHost = true, .Host = "", .Port = "9101"}},
      {"::1:9101", kAddresses, std::nullopt, {.BadHost = true, .Host = "::1", .Port = "9101"}},
      {"[]:1", kAddresses, std::nullopt, {.BadHost = true, .Host = "[]", .Port = "1"}},
      {"127.0.0.1:65536",
       kAddresses,
       std::nullopt,
       {.BadPort = true, .Host = "127.0.0.1", .Port = "65536"}},
      {"127.0.0.1:", kAddresses, std::nullopt, {.BadPort = true, .Host = "127.0.0.1", .Port = ""}},
      {"127.0.0.1:-1",
       kAddresses,
       std::nullopt,
       {.BadPort = true, .Host = "127.0.0.1", .Port = "-1"}},
      {"127.0.0.1:+1",
       kAddresses,
       std::nullopt,
       {.BadPort = true, .Host = "127.0.0.1", .Port = "+1"}},
      {"127.0.0.1:80x",
       kAddresses,
       std::nullopt,
       {.BadPort = true, .Host = "127.0.0.1", .Port = "80x"}},
      {"example.com:80x",
       kAddresses,
       std::nullopt,
       {.BadHost = true, .BadPort = true, .Host = "example.com", .Port = "80x"}},
      // Loopback only, with its short forms.
      {"127.0.0.1:0", kLoopback, ListenAddress{.Host = "127.0.0.1", .Port = 0}},
      {"127.9.9.9:8080", kLoopback, ListenAddress{.Host = "127.9.9.9", .Port = 8080}},
      {"localhost:80", kLoopback, ListenAddress{.Host = "127.0.0.1", .Port = 80}},
      {":80", kLoopback, ListenAddress{.Host = "127.0.0.1", .Port = 80}},
      {"[::1]:80", kLoopback, ListenAddress{.Host = "[::1]", .Port = 80}},
      {"127.0.0.1", kLoopback, std::nullopt, {.NoPort = true}},
      {"0.0.0.0:0", kLoopback, std::nullopt, {.BadHost = true, .Host = "0.0.0.0", .Port = "0"}},
      {"10.0.0.1:8080",
       kLoopback,
       std::nullopt,
       {.BadHost = true, .Host = "10.0.0.1", .Port = "8080"}},
      {"example.com:80",
       kLoopback,
       std::nullopt,
       {.BadHost = true, .Host = "example.com", .Port = "80"}},
      // Only [::1] as written, and no other IPv6 address.
      {"[0::1]:80", kLoopback, std::nullopt, {.BadHost = true, .Host = "[0::1]", .Port = "80"}},
      {"[::]:80", kLoopback, std::nullopt, {.BadHost = true, .Host = "[::]", .Port = "80"}},
      {"127.0.0.1:99999",
       kLoopback,
       std::nullopt,
       {.BadPort = true, .Host = "127.0.0.1", .Port = "99999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseListen(c.text, c.hosts);
    if (c.want) {
      // Must be an ASSERT: the next line dereferences got, which is undefined when it holds a
      // fault. It also ends the test, so later cases don't run.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      // The streamed got->Host is evaluated only when the assertion fails, which is just when got
      // holds an address.
      ASSERT_FALSE(got) << got->Host;
      EXPECT_EQ(got.error(), c.fault);
    }
  }
}

TEST(ListenAddress, BareHostDropsTheBracketsOfIPv6) {
  // The parentheses around the braced value are needed: the preprocessor would take the comma
  // inside the braces as one between macro arguments.
  EXPECT_EQ((ListenAddress{.Host = "[::1]", .Port = 1}).BareHost(), "::1");
  EXPECT_EQ((ListenAddress{.Host = "127.0.0.1", .Port = 1}).BareHost(), "127.0.0.1");
}

}  // namespace
}  // namespace compute::base
