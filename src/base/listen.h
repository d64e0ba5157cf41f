// The syntax of a listen address, "host:port": one reading for every program
// that takes one. Each program words a bad address its own way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace compute::base {

// Where a listener binds: an IPv4 address, or an IPv6 one in brackets, and a
// port (0: the kernel picks one).
struct ListenAddress {
  std::string Host = {};  // as written, brackets included
  int Port = 0;
  bool operator==(const ListenAddress&) const = default;

  // Host without the brackets of an IPv6 address, as the socket calls take it.
  std::string BareHost() const;
};

// Which hosts a program takes.
enum class ListenHosts {
  // Any IPv4 address, or any IPv6 one in brackets. A name is refused: it
  // would be looked up at every start, where an address means one thing.
  kAddresses,
  // Loopback only: an IPv4 address in 127.0.0.0/8, "[::1]" as written, or
  // "" and "localhost", both read as 127.0.0.1.
  kLoopback,
};

// What is wrong with a text that is no listen address. Each part is judged on
// its own, so that a program can name the one it checks first.
struct ListenFault {
  bool NoPort = false;    // no colon: nothing else was looked at
  bool BadHost = false;   // the host is none that hosts takes
  bool BadPort = false;   // the port is no number from 0 to 65535
  std::string Host = {};  // the text before the last colon
  std::string Port = {};  // the text after it
  bool operator==(const ListenFault&) const = default;
};

// Splits text at its last colon and checks both parts.
std::expected<ListenAddress, ListenFault> ParseListen(std::string_view text, ListenHosts hosts);

}  // namespace compute::base
