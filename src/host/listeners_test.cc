#include "host/listeners.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "support/files.h"

namespace compute::host {
namespace {

// As this kernel prints it: a listener, a connected socket on the same path,
// an unbound one, an abstract listener, a datagram socket and a path with a space.
constexpr std::string_view kTable =
    "Num       RefCount Protocol Flags    Type St Inode Path\n"
    "00000000b72c17d8: 00000002 00000000 00010000 0001 01 33542 /w/vm-a/qmp.sock\n"
    "00000000b72c17e0: 00000003 00000000 00000000 0001 03 33550 /w/vm-a/qmp.sock\n"
    "000000003523eb83: 00000003 00000000 00000000 0001 03  1104\n"
    "00000000ce873cff: 00000002 00000000 00010000 0001 01 33543 @abstract\n"
    "00000000ce873d00: 00000002 00000000 00000000 0002 01 33544 /w/dgram.sock\n"
    "00000000ce873d01: 00000002 00000000 00010000 0001 01 40001 /w/with space/qmp.sock\n"
    "garbage line\n"
    "00000000ce873d02: 00000002 00000000 0001zz00 0001 01 40002 /w/bad-flags\n";

TEST(Listeners, ParsesListeningStreamSocketsByTheirPath) {
  Listeners l = Listeners::Parse(std::string(kTable));
  EXPECT_EQ(l.Find("/w/vm-a/qmp.sock"), 33542u);
  EXPECT_EQ(l.Find("@abstract"), 33543u);
  EXPECT_EQ(l.Find("/w/with space/qmp.sock"), 40001u);
  EXPECT_EQ(l.Find("/w/dgram.sock"), std::nullopt);
  EXPECT_EQ(l.Find("/w/bad-flags"), std::nullopt);
  EXPECT_EQ(l.Find("/w/vm-b/qmp.sock"), std::nullopt);
  EXPECT_EQ(l.size(), 3u);
}

TEST(Listeners, ASmallTableSurvivesAMove) {
  Listeners l = Listeners::Parse("0: 2 0 00010000 0001 01 7 /a\n");
  Listeners moved = std::move(l);
  EXPECT_EQ(moved.Find("/a"), 7u);
}

// The kernel sees a listener while it is open, and a new one (a new process
// on the same path) under a new inode; its diagnostics and its text table
// agree.
TEST(Listeners, ReadsTheKernelsSockets) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/qmp.sock";
  auto listen = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
  };
  // Both sources must see what the other sees.
  auto find = [&]() -> std::optional<uint64_t> {
    Result<Listeners> fast = Listeners::Read();
    Result<Listeners> table = Listeners::ReadTable();
    EXPECT_TRUE(fast && table);
    if (!fast || !table) return std::nullopt;
    EXPECT_EQ(fast->Find(path), table->Find(path));
    return fast->Find(path);
  };
  int first = listen();
  std::optional<uint64_t> firstInode = find();
  ASSERT_TRUE(firstInode);
  ::close(first);
  EXPECT_EQ(find(), std::nullopt) << "a closed listener leaves only its file";

  int second = listen();
  std::optional<uint64_t> secondInode = find();
  ASSERT_TRUE(secondInode);
  EXPECT_NE(*secondInode, *firstInode);
  ::close(second);
}

TEST(Listeners, AnUnreadableTableFails) {
  Result<Listeners> l = Listeners::ReadTable("/nonexistent/unix");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "open /nonexistent/unix: No such file or directory");
}

}  // namespace
}  // namespace compute::host
