/*
 * Splits a listen text into host and port and judges the two halves separately, so one fault can
 * report both. The host is checked by takeHost under the rule the caller picks, and only numeric
 * addresses pass, apart from the loopback names it rewrites.
 */
#include "base/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <utility>

namespace compute::base {
namespace {

bool isIPv4(const std::string& host, in_addr* out) {
  return ::inet_pton(AF_INET, host.c_str(), out) == 1;
}

bool isBracketedIPv6(const std::string& host) {
  in6_addr addr{};
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &addr) == 1;
}

// Whether hosts takes host; a loopback name becomes 127.0.0.1 in place.
bool takeHost(std::string& host, ListenHosts hosts) {
  in_addr v4{};
  switch (hosts) {
    case ListenHosts::kAddresses:
      return isIPv4(host, &v4) || isBracketedIPv6(host);
    case ListenHosts::kLoopback:
      if (host.empty() || host == "localhost") host = "127.0.0.1";
      if (host == "[::1]") return true;
      return isIPv4(host, &v4) && (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

}  // namespace

std::string ListenAddress::BareHost() const {
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') {
    return Host.substr(1, Host.size() - 2);
  }
  return Host;
}

std::expected<ListenAddress, ListenFault> ParseListen(std::string_view text, ListenHosts hosts) {
  // The last colon, since an IPv6 host has its own: "[::1]:80" splits into "[::1]" and "80".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(ListenFault{.NoPort = true});
  ListenFault fault{.Host = std::string(text.substr(0, colon)),
                    .Port = std::string(text.substr(colon + 1))};
  // A copy, so the fault keeps the host as it was typed.
  std::string host = fault.Host;
  fault.BadHost = !takeHost(host, hosts);
  const std::string_view port = fault.Port;
  int n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first non-digit, so "80x" is caught by the end check.
  fault.BadPort =
      port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535;
  if (fault.BadHost || fault.BadPort) return std::unexpected(std::move(fault));
  return ListenAddress{.Host = std::move(host), .Port = n};
}

}  // namespace compute::base
