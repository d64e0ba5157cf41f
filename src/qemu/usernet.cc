/*
 * Finds the host port that QEMU forwards to guest port 22 in the text of info usernet. Each line
 * is cut into words, and a row counts only when its first word marks a host forward and its sixth
 * is 22; its fourth word is then read as the port. The scan goes on after a match, so that a
 * second, different port is noticed.
 */
#include "qemu/usernet.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/quote.h"

namespace compute::qemu {
namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t start = line.find_first_not_of(" \t\r", i);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r", start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    i = end;
  }
  return out;
}

std::optional<int64_t> port(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check rejects 22x; 99999 parses but is
  // over 65535.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Rows read "Protocol[State] FD Source-Address Port Dest.-Address Port RecvQ
// SendQ"; a forward's source address is "*" when it listens on every address.
Result<int64_t> HostPortForSSH(std::string_view usernet) {
  std::optional<int64_t> found;
  size_t start = 0;
  while (start <= usernet.size()) {
    size_t nl = usernet.find('\n', start);
    std::string_view line =
        usernet.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // One past the size ends the loop after a last line without a newline.
    start = nl == std::string_view::npos ? usernet.size() + 1 : nl + 1;
    std::vector<std::string_view> w = words(line);
    if (w.size() < 6 || w[0] != "TCP[HOST_FORWARD]" || w[5] != "22") continue;
    std::optional<int64_t> host = port(w[3]);
    if (!host) return Fail("info usernet: unreadable forward {}", base::Quote(base::Excerpt(line)));
    if (found && *found != *host) return Fail("info usernet: more than one forward to port 22");
    found = host;
  }
  if (!found) return Fail("info usernet: no forward to port 22");
  return *found;
}

}  // namespace compute::qemu
