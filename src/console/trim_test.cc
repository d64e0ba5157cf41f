// Cutting a console's front on the file systems of this host: /tmp is one that
// cuts (ext4), /dev/shm one that cannot (tmpfs).
#include "console/trim.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "base/fd.h"
#include "support/files.h"

namespace compute::console {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;

constexpr int64_t kBound = 65536;

// Bytes that tell every offset apart within the sizes used here.
std::string pattern(int64_t size) {
  std::string s;
  s.reserve(static_cast<size_t>(size));
  for (int64_t i = 0; s.size() < static_cast<size_t>(size); ++i) s += std::to_string(i) + ",";
  s.resize(static_cast<size_t>(size));
  return s;
}

base::UniqueFd openForWriting(const std::string& path, int extra = 0) {
  return base::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra, 0644));
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(TrimFront, KeepsTheLatestBytesInWholeBlocksWithinTheBound) {
  TempDir tmp;
  const std::string path = tmp / "console.log";
  struct Case {
    int64_t size = 0;
    int64_t bound = 0;
  };
  const Case cases[] = {
      {0, kBound},          {kBound, kBound},          {kBound + 1, kBound},
      {3 * kBound, kBound}, {kBound + 40'123, kBound}, {1'000'003, 100'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, bound " << c.bound);
    const std::string text = pattern(c.size);
    testsupport::WriteFile(path, text);
    base::UniqueFd fd = openForWriting(path, O_APPEND);
    ASSERT_TRUE(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    Result<int64_t> cut = TrimFront(fd.get(), c.bound);
    ASSERT_TRUE(cut) << cut.error().message();
    const std::string kept = ReadAll(path);
    EXPECT_EQ(*cut + static_cast<int64_t>(kept.size()), c.size);
    EXPECT_EQ(kept, text.substr(static_cast<size_t>(*cut)));
    EXPECT_EQ(*cut % st.st_blksize, 0);
    EXPECT_LE(static_cast<int64_t>(kept.size()), c.bound);
    if (c.size > c.bound) {
      // About the latest half stays, so that cuts are rare.
      EXPECT_GE(static_cast<int64_t>(kept.size()), c.bound / 2);
      EXPECT_LT(static_cast<int64_t>(kept.size()), c.bound / 2 + st.st_blksize);
    } else {
      EXPECT_EQ(*cut, 0);
    }
  }
}

// The kernel orders each cut with each append: nothing that stays is lost,
// and the file never holds more than the bound and what came since the cut.
TEST(TrimFront, LosesNothingOfAnAppendingWriter) {
  TempDir tmp;
  const std::string path = tmp / "console.log";
  base::UniqueFd writerFd = openForWriting(path, O_APPEND);
  base::UniqueFd trimFd = openForWriting(path);
  ASSERT_TRUE(writerFd && trimFd);
  constexpr int kLine = 9;  // "%08d\n"
  constexpr int kCutsWanted = 40;
  constexpr int64_t kMaxLines = 50'000'000;  // far beyond need; a guard, not a target
  std::atomic<int64_t> written{0};           // bytes written, counted after each write
  std::atomic<int> cuts{0};
  std::atomic<bool> writerFailed{false};
  int64_t lastLine = -1;
  std::thread writer([&] {
    char line[32];  // room for any 64-bit number; these have 8 digits
    for (int64_t i = 0; i < kMaxLines && cuts.load() < kCutsWanted; ++i) {
      std::snprintf(line, sizeof line, "%08lld\n", static_cast<long long>(i));
      if (::write(writerFd.get(), line, kLine) != kLine) {
        writerFailed = true;
        return;
      }
      lastLine = i;
      written += kLine;
    }
  });
  while (cuts.load() < kCutsWanted && !writerFailed) {
    const int64_t before = written.load();
    Result<int64_t> cut = TrimFront(trimFd.get(), kBound);
    ASSERT_TRUE(cut) << cut.error().message();
    if (*cut > 0) ++cuts;
    const int64_t size = sizeOf(path);
    // One line more: a write may land before its count does.
    EXPECT_LE(size, kBound + (written.load() - before) + kLine);
    if (written.load() >= kMaxLines * kLine) break;
  }
  writer.join();
  ASSERT_FALSE(writerFailed);
  ASSERT_EQ(cuts.load(), kCutsWanted);

  const std::string kept = ReadAll(path);
  // The front of the first line may have gone with the last cut.
  const size_t first = kept.find('\n') + 1;
  ASSERT_GT(kept.size(), first);
  ASSERT_EQ((kept.size() - first) % kLine, 0u);
  int64_t expect = std::stoll(kept.substr(first, kLine - 1));
  for (size_t at = first; at < kept.size(); at += kLine, ++expect) {
    ASSERT_EQ(kept.substr(at, kLine), fmt::format("{:08d}\n", expect)) << "at " << at;
  }
  EXPECT_EQ(expect - 1, lastLine);
}

TEST(TrimFront, AFileSystemThatCannotCutLeavesTheFileAsItWas) {
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994 /* TMPFS_MAGIC */) {
    GTEST_SKIP() << "/dev/shm is no tmpfs here";
  }
  const std::string path = "/dev/shm/compute-trim-test-" + std::to_string(::getpid());
  const std::string text = pattern(3 * kBound);
  testsupport::WriteFile(path, text);
  base::UniqueFd fd = openForWriting(path, O_APPEND);
  ASSERT_TRUE(fd);
  Result<int64_t> cut = TrimFront(fd.get(), kBound);
  const std::string after = ReadAll(path);
  ::unlink(path.c_str());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), EOPNOTSUPP);
  EXPECT_EQ(cut.error().message(), "cut 163840 bytes from the console: Operation not supported");
  EXPECT_EQ(after, text);
}

}  // namespace
}  // namespace compute::console
