/*
 * Exercises the watch on real temporary directories, polling its descriptor without waiting to see
 * whether an event is queued. The cases cover entries that are created, moved in or bound as
 * sockets, changes that must stay silent, and the error text of each way the setup can fail.
 */
#include "base/dir_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/env.h"
#include "support/files.h"

namespace compute::base {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Whether fd is readable right now.
bool readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // A timeout of 0 returns at once; that is enough because the kernel queues the event before the
  // call that caused it returns.
  return ::poll(&p, 1, 0) > 0;
}

TEST(DirWatch, ANewEntryMakesItReadableUntilDrained) {
  TempDir tmp;
  Result<DirWatch> watch = DirWatch::For(tmp.path());
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_FALSE(readable(watch->Fd()));
  testsupport::WriteFile(tmp / "console.log", "");
  EXPECT_TRUE(readable(watch->Fd()));
  ASSERT_TRUE(watch->Drain());
  EXPECT_FALSE(readable(watch->Fd()));
  ASSERT_TRUE(watch->Drain());  // nothing to read is no failure
}

TEST(DirWatch, AnEntryMovedInIsANewEntry) {
  TempDir tmp;
  TempDir elsewhere;
  fs::create_directories(tmp / "vm");
  testsupport::WriteFile(elsewhere / "disk.qcow2", "");
  Result<DirWatch> watch = DirWatch::For(tmp / "vm");
  ASSERT_TRUE(watch) << watch.error().message();
  // A rename into the directory raises IN_MOVED_TO and not IN_CREATE, so this fails if the mask
  // loses that flag.
  fs::rename(elsewhere / "disk.qcow2", tmp / "vm/disk.qcow2");
  EXPECT_TRUE(readable(watch->Fd()));
}

TEST(DirWatch, ABoundSocketIsANewEntry) {
  TempDir tmp;
  Result<DirWatch> watch = DirWatch::For(tmp.path());
  ASSERT_TRUE(watch) << watch.error().message();
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(s);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = tmp / "qmp.sock";
  // Copying one byte less than the array holds keeps the zero from addr{} as terminator; a longer
  // path would be cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(readable(watch->Fd()));
}

TEST(DirWatch, WhatChangesInsideAnEntryIsNoNewEntry) {
  TempDir tmp;
  testsupport::WriteFile(tmp / "console.log", "");
  fs::create_directories(tmp / "cloudinit");
  // The watch starts after both entries exist, so their own creation is not in the queue.
  Result<DirWatch> watch = DirWatch::For(tmp.path());
  ASSERT_TRUE(watch) << watch.error().message();
  fs::remove(tmp / "console.log");
  // Inotify does not descend into subdirectories, and the removal above is not in the mask, so
  // neither step queues an event.
  testsupport::WriteFile(tmp / "cloudinit/user-data", "");
  EXPECT_FALSE(readable(watch->Fd()));
}

TEST(DirWatch, WhatCannotBeWatchedFailsWithItsCause) {
  TempDir tmp;
  Result<DirWatch> watch = DirWatch::For(tmp / "missing");
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().message(), "watch " + tmp / "missing" + ": No such file or directory");
  testsupport::WriteFile(tmp / "file", "");
  // The path exists this time, so it is IN_ONLYDIR that turns the regular file away.
  watch = DirWatch::For(tmp / "file");
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().message(), "watch " + tmp / "file" + ": Not a directory");
  {
    // The inotify instance is requested before the directory is touched, so running out of
    // descriptors shows the "inotify" prefix and not "watch".
    testsupport::ScopedNoFreeDescriptor full;
    watch = DirWatch::For(tmp.path());
  }
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().message(), "inotify: Too many open files");
}

}  // namespace
}  // namespace compute::base
