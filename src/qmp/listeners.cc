#include "qmp/listeners.h"

#include <charconv>

#include "base/file.h"

namespace compute::qmp {
namespace {

// __SO_ACCEPTCON in the Flags column: the socket listens.
constexpr uint32_t kAcceptCon = 0x10000;
constexpr std::string_view kStream = "0001";

// Cuts the next space-separated field off line.
std::string_view nextField(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <typename T>
bool parseNumber(std::string_view text, T& out, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<Listeners> Listeners::Read(const std::string& path) {
  Result<std::string> table = base::ReadFile(path);
  if (!table) return std::unexpected(table.error());
  return Parse(std::move(*table));
}

// Lines read "Num RefCount Protocol Flags Type St Inode Path"; the path, when
// there is one, is the rest of the line after one space, as the kernel prints it.
Listeners Listeners::Parse(std::string table) {
  Listeners out;
  out.table_ = std::make_unique<const std::string>(std::move(table));
  std::string_view rest = *out.table_;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::string_view fields[7];
    for (std::string_view& f : fields) f = nextField(line);
    uint32_t flags = 0;
    uint64_t inode = 0;
    if (!parseNumber(fields[3], flags, 16) || (flags & kAcceptCon) == 0) continue;
    if (fields[4] != kStream || !parseNumber(fields[6], inode, 10)) continue;
    if (line.size() < 2 || line[0] != ' ') continue;
    out.byPath_[line.substr(1)] = inode;
  }
  return out;
}

std::optional<uint64_t> Listeners::Find(std::string_view path) const {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return std::nullopt;
  return it->second;
}

}  // namespace compute::qmp
