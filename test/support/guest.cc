#include "support/guest.h"

#include "support/child.h"
#include "support/files.h"

namespace compute::testsupport {

std::string LinuxGuestImage() { return BuildDir() + "/guest/linux-guest.qcow2"; }

std::vector<std::string> GuestReports(const std::string& consoleText) {
  constexpr std::string_view kPrefix = "guest: ";
  std::vector<std::string> reports;
  for (std::string& line : Lines(consoleText)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(kPrefix)) reports.push_back(line.substr(kPrefix.size()));
  }
  return reports;
}

}  // namespace compute::testsupport
