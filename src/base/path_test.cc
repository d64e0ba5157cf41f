/*
 * Checks CleanPath, JoinPath and DirName on literal paths with exact expected results; no file
 * needs to exist, since the functions work on text alone.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace compute::base {
namespace {

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A ".." at the root vanishes ("/../a" gives "/a"), but in a relative path it stays when no name
  // is left to remove: "../../a/.." drops only a and gives "../..".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/b/../../../c", "../c"},
      {"./a", "a"},
      {"root/vm-1/../vms.yml", "root/vms.yml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(JoinPath, JoinsWithOneSeparatorAndCleans) {
  EXPECT_EQ(JoinPath({"/var/lib/compute/", "vms.yml"}), "/var/lib/compute/vms.yml");
  EXPECT_EQ(JoinPath({"work", "a1", "qmp.sock"}), "work/a1/qmp.sock");
  EXPECT_EQ(JoinPath({"./state//", "./vms.yml"}), "state/vms.yml");
  EXPECT_EQ(JoinPath({"", "vms.yml"}), "vms.yml");
  EXPECT_EQ(JoinPath({"work", ""}), "work");
  // All-empty input stays "", whereas elements that cancel out, as on the next line, give ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"work", ".."}), ".");
}

TEST(DirName, IsEverythingBeforeTheLastSeparator) {
  EXPECT_EQ(DirName("work/vms.yml"), "work");
  EXPECT_EQ(DirName("/vms.yml"), "/");
  EXPECT_EQ(DirName("vms.yml"), ".");
  EXPECT_EQ(DirName("a//b/c.yml"), "a/b");
}

}  // namespace
}  // namespace compute::base
