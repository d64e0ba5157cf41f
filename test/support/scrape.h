// Test support: reading a metrics endpoint in the Prometheus text format.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace compute::testsupport {

// GET http://127.0.0.1:port/metrics: the body of a 200, or nullopt.
std::optional<std::string> Scrape(int port);

// The value of one series, written as the text shows it (name{labels} with
// the labels sorted by name, or the bare name), or nullopt when it is absent.
std::optional<double> SeriesValue(std::string_view text, std::string_view series);

// The port after the last colon of host:port.
int PortOf(std::string_view address);

}  // namespace compute::testsupport
