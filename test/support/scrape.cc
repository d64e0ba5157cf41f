/*
 * Fetches the metrics page over HTTP and picks single values out of its text, line by line,
 * without a full parser.
 */
#include "support/scrape.h"

#include <httplib.h>

#include <charconv>

namespace compute::testsupport {

std::optional<std::string> Scrape(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  httplib::Result res = client.Get("/metrics");
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

std::optional<double> SeriesValue(std::string_view text, std::string_view series) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The space must follow directly, so "up" matches "up 1" and not "up_total 3"; the size check
    // keeps the index in range.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::stod(std::string(line.substr(series.size() + 1)));
    }
  }
  return std::nullopt;
}

int PortOf(std::string_view address) {
  const size_t colon = address.rfind(':');
  // Stays -1 when there is no colon or no number follows it.
  int port = -1;
  if (colon != std::string_view::npos) {
    std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  }
  return port;
}

}  // namespace compute::testsupport
