#include "host/listeners.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/fd.h"
#include "base/file.h"

namespace compute::host {
namespace {

// TCP_LISTEN, the state the diagnostics give a listening Unix socket.
constexpr unsigned kListenState = 10;
// Room for a few hundred sockets per receive.
constexpr size_t kDiagBuffer = size_t{256} * 1024;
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

// One dump request for the listening Unix sockets with their names; the
// answer comes as netlink messages, each a unix_diag_msg and its attributes.
Result<Listeners> Listeners::readDiag() { return dumpDiag(true); }

Result<Listeners> Listeners::dumpDiag(bool withNames) {
  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return SysError(errno, "netlink socket");
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = 1u << kListenState;
  message.request.udiag_show = withNames ? UDIAG_SHOW_NAME : 0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return SysError(errno, "netlink send");
  }
  std::string names;
  std::vector<Entry> entries;
  // Not zeroed: only what the kernel wrote is read.
  std::unique_ptr<char[]> buf(new char[kDiagBuffer]);
  for (;;) {
    ssize_t n = ::recv(nl.get(), buf.get(), kDiagBuffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno, "netlink receive");
    }
    if (n == 0) return Fail("netlink receive: end of stream");
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.get()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return index(std::move(names), entries);
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return SysError(-err->error, "socket diagnostics");
      }
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (msg->udiag_type != SOCK_STREAM) continue;
      if (!withNames) {
        entries.push_back({.offset = 0, .length = 0, .inode = msg->udiag_ino});
        continue;
      }
      int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attrLeft);
           a = RTA_NEXT(a, attrLeft)) {
        if (a->rta_type != UNIX_DIAG_NAME) continue;
        std::string_view name(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
        if (name.empty()) continue;
        // A path ends at its first NUL, whatever length it was bound with.
        if (name.front() != '\0') name = name.substr(0, name.find('\0'));
        entries.push_back({.offset = names.size(), .length = name.size(), .inode = msg->udiag_ino});
        // An abstract name starts with a NUL; the text table shows it as '@'.
        if (name.front() == '\0') {
          names += '@';
          name.remove_prefix(1);
        }
        names += name;
      }
    }
  }
}

Result<Listeners> Listeners::Read() {
  Result<Listeners> diag = readDiag();
  if (diag) return diag;
  // Without the diagnostics module (a container may not load it), the text
  // table says the same, only slower.
  return ReadTable();
}

Result<Listeners> Listeners::ReadTable(const std::string& path) {
  Result<std::string> table = base::ReadFile(path);
  if (!table) return std::unexpected(table.error());
  return Parse(std::move(*table));
}

Listeners Listeners::index(std::string names, const std::vector<Entry>& entries) {
  Listeners out;
  out.names_ = std::make_unique<const std::string>(std::move(names));
  out.byPath_.reserve(entries.size());
  for (const Entry& e : entries) {
    if (e.length == 0) {
      out.unnamed_.push_back(e.inode);
    } else {
      out.byPath_[std::string_view(*out.names_).substr(e.offset, e.length)] = e.inode;
    }
  }
  return out;
}

// Lines read "Num RefCount Protocol Flags Type St Inode Path"; the path, when
// there is one, is the rest of the line after one space, as the kernel prints it.
Listeners Listeners::Parse(std::string table) {
  std::vector<Entry> entries;
  std::string_view rest = table;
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
    const size_t offset = static_cast<size_t>(line.data() + 1 - table.data());
    entries.push_back({.offset = offset, .length = line.size() - 1, .inode = inode});
  }
  return index(std::move(table), entries);
}

std::vector<uint64_t> Listeners::Inodes() const {
  std::vector<uint64_t> out = unnamed_;
  out.reserve(byPath_.size() + unnamed_.size());
  for (const auto& [path, inode] : byPath_) out.push_back(inode);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<uint64_t>> ListeningInodes() {
  if (Result<Listeners> diag = Listeners::dumpDiag(false); diag) return diag->Inodes();
  Result<Listeners> table = Listeners::ReadTable();
  if (!table) return std::unexpected(table.error());
  return table->Inodes();
}

Result<> ListenerWatch::Look() {
  Result<std::vector<uint64_t>> live = ListeningInodes();
  if (!live) return std::unexpected(live.error());
  live_ = std::move(*live);
  named_.reset();
  return {};
}

Result<std::optional<uint64_t>> ListenerWatch::Find(const std::string& path) {
  auto known = known_.find(path);
  if (known != known_.end() && std::binary_search(live_.begin(), live_.end(), known->second)) {
    return known->second;
  }
  if (!named_) {
    Result<Listeners> named = Listeners::Read();
    if (!named) return std::unexpected(named.error());
    named_ = std::move(*named);
  }
  std::optional<uint64_t> inode = named_->Find(path);
  if (inode) {
    known_[path] = *inode;
  } else if (known != known_.end()) {
    known_.erase(known);
  }
  return inode;
}

std::optional<uint64_t> Listeners::Find(std::string_view path) const {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return std::nullopt;
  return it->second;
}

}  // namespace compute::host
