// Asking a real QEMU over QMP from a test, one conversation per question (the
// socket serves one client at a time).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace compute::testsupport {

// The "return" member of command's reply, or null after a test failure.
nlohmann::json QmpReturn(const std::string& socket, const std::string& command);

// The ids of QEMU's PCI devices that have one (query-pci).
std::vector<std::string> PciDeviceIDs(const std::string& socket);

}  // namespace compute::testsupport
