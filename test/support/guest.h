// Test support: the small Linux guest that the end-to-end tests and the demo
// boot (tools/guest: its image build and its /init).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace compute::testsupport {

// The guest's boot disk, built by the target linux_guest (test/guest) into
// <build dir>/guest/linux-guest.qcow2; the base image of a VM's overlay.
std::string LinuxGuestImage();

// The first line the guest sends on each connection to its port 22.
inline constexpr std::string_view kGuestBanner = "SSH-2.0-compute-test-guest";

// The guest's reports in a serial console log: each line that starts with
// "guest: ", without that prefix and without the terminal's CR.
std::vector<std::string> GuestReports(const std::string& consoleText);

// The reports that start with prefix, in order.
std::vector<std::string> ReportsStartingWith(const std::vector<std::string>& reports,
                                             std::string_view prefix);
// Whether report is one of reports.
bool HasReport(const std::vector<std::string>& reports, std::string_view report);

// The first line a new connection to port on 127.0.0.1 receives, without its
// newline; "" when the connection fails or the peer sends nothing for 60 s.
std::string FirstLine(int port);

}  // namespace compute::testsupport
