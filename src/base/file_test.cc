/*
 * Runs the file functions on real files in temporary directories and compares contents, modes and
 * exact error texts. An unqualified WriteFile here is the support helper that prepares fixtures,
 * because the using declaration hides the one in base; the function under test is therefore
 * written base::WriteFile. Expected modes are worked out from the current umask, so the tests do
 * not depend on the environment they run in. Most groups of inputs are tables, with SCOPED_TRACE
 * naming the failing row.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/files.h"

namespace compute::base {
namespace {

namespace fs = std::filesystem;
using testsupport::CurrentUmask;
using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(MkdirAll, MakesMissingParentsWithTheMode) {
  TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp / "a/b/c", 0755));
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(fs::is_directory(tmp / dir));
    // Parents get the same mode as the last element. With a umask of 022 each is 0755, with 077
    // each is 0700.
    EXPECT_EQ(ModeOf(tmp / dir), 0755 & ~CurrentUmask());
  }
}

TEST(MkdirAll, AcceptsAnExistingDirectoryAndKeepsItsMode) {
  TempDir tmp;
  fs::create_directories(tmp / "d");
  // 0700 differs from the 0755 passed below, so a MkdirAll that changed the mode would be noticed.
  fs::permissions(tmp / "d", fs::perms::owner_all);
  ASSERT_TRUE(MkdirAll(tmp / "d", 0755));
  EXPECT_EQ(ModeOf(tmp / "d"), 0700u);
  // A trailing separator still names the same directory, which the first stat in MkdirAll finds.
  ASSERT_TRUE(MkdirAll(tmp / "d/", 0755));
}

TEST(MkdirAll, AFileInTheWayNamesTheElement) {
  TempDir tmp;
  WriteFile(tmp / "f", "x");
  struct Case {
    std::string path = {};
    std::string error = {};
  };
  // All three rows blame "f". For the path itself the first stat sees a file; for the deeper ones
  // that stat fails, and the walk over the prefixes stops at "f", where mkdir fails and stat finds
  // no directory.
  const Case cases[] = {
      {tmp / "f", "mkdir " + tmp / "f" + ": Not a directory"},
      {tmp / "f/sub", "mkdir " + tmp / "f" + ": Not a directory"},
      {tmp / "f/sub/deeper", "mkdir " + tmp / "f" + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<> made = MkdirAll(c.path, 0755);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
  }
  // The refused calls must leave the file in the way untouched.
  EXPECT_EQ(ReadAll(tmp / "f"), "x");
}

TEST(WriteFile, CreatesWithTheModeAndTruncatesKeepingTheOldMode) {
  TempDir tmp;
  ASSERT_TRUE(base::WriteFile(tmp / "new", "hello\n", 0644));
  EXPECT_EQ(ReadAll(tmp / "new"), "hello\n");
  EXPECT_EQ(ModeOf(tmp / "new"), 0644 & ~CurrentUmask());

  // The old content is longer than the new on purpose: without truncation its tail would follow
  // "short\n".
  WriteFile(tmp / "old", "a much longer old content\n");
  fs::permissions(tmp / "old", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(base::WriteFile(tmp / "old", "short\n", 0644));
  EXPECT_EQ(ReadAll(tmp / "old"), "short\n");
  // open applies its mode argument only to a file it creates, so the 0644 has no effect here.
  EXPECT_EQ(ModeOf(tmp / "old"), 0600u);
}

TEST(WriteFile, MissingDirectoryFailsWithTheOpenError) {
  TempDir tmp;
  Result<> written = base::WriteFile(tmp / "none/file", "x", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "open " + tmp / "none/file" + ": No such file or directory");
}

TEST(ReadTail, KeepsTheLastWholeLinesWithinBothBounds) {
  TempDir dir;
  struct Case {
    std::string text;
    size_t lines = 0;
    size_t bytes = 0;
    std::string want;
  };
  // The bounds 8, 9 and 10 sit around the edge of a line in a 14-byte file. ReadTail looks one
  // byte further back than the bound: with 8 it starts inside "two", with 9 exactly at "two", and
  // with 10 at the break before it, which is what proves "two" whole. With a bound of 5, the long
  // single line yields six bytes without a break, so nothing is kept.
  const Case cases[] = {
      {"", 20, 4096, ""},
      {"one\ntwo\nthree\n", 20, 4096, "one\ntwo\nthree"},
      {"one\ntwo\nthree", 2, 4096, "two\nthree"},
      {"one\ntwo\nthree\n\n\n", 2, 4096, "two\nthree"},
      {"one\ntwo\nthree\n", 20, 9, "three"},        // "two\nthree\n" is 10 bytes
      {"one\ntwo\nthree\n", 20, 8, "three"},        // "wo" would be a cut line
      {"one\ntwo\nthree\n", 20, 10, "two\nthree"},  // the byte before "two" is a line break
      {"a-very-long-single-line", 20, 5, ""},
      {"serial\r\nconsole\r\n", 20, 4096, "serial\r\nconsole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir / "console.log";
    WriteFile(path, c.text);
    Result<std::string> got = ReadTail(path, c.lines, c.bytes);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  Result<std::string> missing = ReadTail(dir / "none", 20, 4096);
  ASSERT_FALSE(missing);
  // The code is compared as well as success, since callers can tell a missing file by it.
  EXPECT_EQ(missing.error().code(), ENOENT);
}

// Makes path a file of size bytes without writing them (a hole).
void makeSparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A fatal assertion in a helper leaves only the helper; the calling test goes on.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(ReadRegularFile, ReadsRegularFilesUpToTheBoundAndFollowsLinks) {
  TempDir tmp;
  struct Case {
    std::string name = {};
    std::string text = {};
  };
  // The last text is 16 bytes, equal to the limit passed below: the bound is inclusive.
  const Case cases[] = {{"empty", ""}, {"short", "vm: {}\n"}, {"at-bound", std::string(16, 'x')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp / c.name, c.text);
    ASSERT_EQ(::symlink((tmp / c.name).c_str(), (tmp / (c.name + ".link")).c_str()), 0);
    // The link must give the same content as the file it points to.
    for (const std::string& path : {tmp / c.name, tmp / (c.name + ".link")}) {
      Result<std::string> got = ReadRegularFile(path, 16);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.text);
    }
  }
}

TEST(ReadRegularFile, RefusesWhatIsNoRegularFileOrTooLongWithoutBlocking) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);  // nobody ever writes to it
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "zero").c_str()), 0);
  fs::create_directory(tmp / "dir");
  // One byte over the limit of 16, the smallest file that has to be refused.
  WriteFile(tmp / "long", std::string(17, 'x'));
  // A size of 1 TiB with no data behind it. It must be refused by its size alone, before a buffer
  // of that size is reserved.
  makeSparse(tmp / "sparse", off_t{1} << 40);
  struct Case {
    std::string path = {};
    std::string error = {};
    // Stays 0 for the refusals by file type, which come from no failed system call; the others
    // carry an errno value.
    int code = 0;
  };
  const Case cases[] = {
      {tmp / "fifo", "read " + tmp / "fifo" + ": not a regular file (FIFO)", 0},
      {tmp / "zero", "read " + tmp / "zero" + ": not a regular file (character device)", 0},
      {"/dev/zero", "read /dev/zero: not a regular file (character device)", 0},
      {tmp / "dir", "read " + tmp / "dir" + ": Is a directory", EISDIR},
      {tmp / "long", "read " + tmp / "long" + ": larger than 16 bytes", EFBIG},
      {tmp / "sparse", "read " + tmp / "sparse" + ": larger than 16 bytes", EFBIG},
      {tmp / "none", "open " + tmp / "none" + ": No such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = ReadRegularFile(c.path, 16);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().code(), c.code);
  }
}

TEST(ReadRegularFile, AFileGrowingPastTheBoundWhileReadIsRefused) {
  // /proc files report size 0 and then hold more: like a file growing under the reader.
  Result<std::string> got = ReadRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read /proc/self/status: larger than 16 bytes");
  // With room enough, the same file is read to its end although its reported size promised
  // nothing.
  Result<std::string> whole = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(whole->starts_with("Name:")) << *whole;
}

TEST(Rename, ReplacesTheTargetOrNamesBothPaths) {
  TempDir tmp;
  WriteFile(tmp / "new", "new");
  WriteFile(tmp / "old", "old");
  ASSERT_TRUE(Rename(tmp / "new", tmp / "old"));
  EXPECT_EQ(ReadAll(tmp / "old"), "new");
  EXPECT_FALSE(fs::exists(tmp / "new"));
  // The first rename took the source away, so the same call now fails, and its message has to show
  // both paths.
  Result<> missing = Rename(tmp / "new", tmp / "old");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "rename " + tmp / "new" + " " + tmp / "old" + ": No such file or directory");
}

}  // namespace
}  // namespace compute::base
