#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    EXPECT_EQ(ModeOf(tmp / dir), 0755 & ~CurrentUmask());
  }
}

TEST(MkdirAll, AcceptsAnExistingDirectoryAndKeepsItsMode) {
  TempDir tmp;
  fs::create_directories(tmp / "d");
  fs::permissions(tmp / "d", fs::perms::owner_all);
  ASSERT_TRUE(MkdirAll(tmp / "d", 0755));
  EXPECT_EQ(ModeOf(tmp / "d"), 0700u);
  ASSERT_TRUE(MkdirAll(tmp / "d/", 0755));
}

TEST(MkdirAll, AFileInTheWayNamesTheElement) {
  TempDir tmp;
  WriteFile(tmp / "f", "x");
  struct Case {
    std::string path = {};
    std::string error = {};
  };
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
  EXPECT_EQ(ReadAll(tmp / "f"), "x");
}

TEST(WriteFile, CreatesWithTheModeAndTruncatesKeepingTheOldMode) {
  TempDir tmp;
  ASSERT_TRUE(base::WriteFile(tmp / "new", "hello\n", 0644));
  EXPECT_EQ(ReadAll(tmp / "new"), "hello\n");
  EXPECT_EQ(ModeOf(tmp / "new"), 0644 & ~CurrentUmask());

  WriteFile(tmp / "old", "a much longer old content\n");
  fs::permissions(tmp / "old", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(base::WriteFile(tmp / "old", "short\n", 0644));
  EXPECT_EQ(ReadAll(tmp / "old"), "short\n");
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
  EXPECT_EQ(missing.error().code(), ENOENT);
}

}  // namespace
}  // namespace compute::base
