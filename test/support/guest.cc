/*
 * Collects what a guest says in two ways: from console text, cut down to its report lines, and
 * from a TCP port on loopback, read up to the first line feed. The other report helpers search the
 * list that GuestReports returns, so their arguments leave out the "guest: " prefix.
 */
#include "support/guest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "support/child.h"
#include "support/files.h"

namespace compute::testsupport {

std::string LinuxGuestImage() { return BuildDir() + "/guest/linux-guest.qcow2"; }

std::vector<std::string> GuestReports(const std::string& consoleText) {
  constexpr std::string_view kPrefix = "guest: ";
  std::vector<std::string> reports;
  for (std::string& line : Lines(consoleText)) {
    // Lines strips only the line feed, so a CR LF ending leaves a CR behind: "guest: up\r" is
    // reported as "up".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(kPrefix)) reports.push_back(line.substr(kPrefix.size()));
  }
  return reports;
}

std::vector<std::string> ReportsStartingWith(const std::vector<std::string>& reports,
                                             std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& r : reports) {
    if (r.starts_with(prefix)) found.push_back(r);
  }
  return found;
}

bool HasReport(const std::vector<std::string>& reports, std::string_view report) {
  return std::find(reports.begin(), reports.end(), report) != reports.end();
}

// Returns "" when the socket or the connection fails, and also for an empty line. What arrived
// before a timeout or a close is returned without its missing line feed.
std::string FirstLine(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // The bound holds for each recv, not for the whole line.
  timeval bound{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  }
  ::close(fd);
  return line;
}

}  // namespace compute::testsupport
