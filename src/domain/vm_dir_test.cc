/*
 * Tests how VMDir turns a root and an owner ID into paths, when its socket paths stop fitting, and
 * how UnitName forms a unit's name. The cases work on text alone, so no directory or socket has to
 * exist. Expected values are mostly literal strings, with JoinPath, CleanPath and CheckID called
 * directly where the result must agree with them.
 */
#include "domain/vm_dir.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/ids.h"
#include "base/path.h"

namespace compute::domain {
namespace {

TEST(VMDir, IsTheRootJoinedWithTheOwnerAndCleanedButStaysRelative) {
  struct Case {
    std::string root = {};
    std::string owner = {};
    std::string dir = {};
  };
  // Cleaning drops doubled and trailing slashes and cancels "state/..", but a leading ".." stays
  // because nothing precedes it. An empty root gives just the owner, with no slash that would make
  // the path absolute.
  const Case cases[] = {
      {"/srv/vms", "a1", "/srv/vms/a1"},
      {"/srv/vms/", "a1", "/srv/vms/a1"},
      {"/srv//vms/", "b2", "/srv/vms/b2"},
      {"vms", "a1", "vms/a1"},
      {"work", "b2", "work/b2"},
      {"./state/../w", "b2", "w/b2"},
      {"./root/", "a1", "root/a1"},
      {"../up", "a1", "../up/a1"},
      {"", "a1", "a1"},
      {"/", "Z_9-x", "/Z_9-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.owner);
    Result<VMDir> dir = VMDir::For(c.root, c.owner);
    // Stops the test on an error, since the next line reads the value.
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(dir->Path(), c.dir);
  }
}

TEST(VMDir, NamesEveryFileAndSocketInTheDirectory) {
  Result<VMDir> dir = VMDir::For("/srv/vms/", "a1");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->Disk(), "/srv/vms/a1/disk.qcow2");
  EXPECT_EQ(dir->SeedDir(), "/srv/vms/a1/cloudinit");
  EXPECT_EQ(dir->SeedImage(), "/srv/vms/a1/cloudinit.iso");
  EXPECT_EQ(dir->UserData(), "/srv/vms/a1/cloudinit/user-data");
  EXPECT_EQ(dir->MetaData(), "/srv/vms/a1/cloudinit/meta-data");
  EXPECT_EQ(dir->QMPSocket(), "/srv/vms/a1/qmp.sock");
  EXPECT_EQ(dir->MonitorSocket(), "/srv/vms/a1/monitor.sock");
  EXPECT_EQ(dir->ConsoleLog(), "/srv/vms/a1/console.log");
}

TEST(VMDir, NamesAreTheSameCleanedOrNot) {
  // Callers have joined these names with JoinPath and with plain text; both
  // must give the same bytes.
  for (const char* root : {"/srv//vms/", "./state/../w", "", "../up", "r"}) {
    SCOPED_TRACE(root);
    Result<VMDir> dir = VMDir::For(root, "a1");
    ASSERT_TRUE(dir) << dir.error().message();
    const std::vector<std::string> names = {
        dir->Disk(),     dir->SeedDir(),   dir->SeedImage(),     dir->UserData(),
        dir->MetaData(), dir->QMPSocket(), dir->MonitorSocket(), dir->ConsoleLog()};
    // Cleaning a name again must change nothing, which holds only while in appends to an already
    // cleaned path.
    for (const std::string& name : names) EXPECT_EQ(base::CleanPath(name), name);
    EXPECT_EQ(dir->QMPSocket(), base::JoinPath({root, "a1", "qmp.sock"}));
    EXPECT_EQ(dir->MonitorSocket(), dir->Path() + "/monitor.sock");
  }
}

TEST(VMDir, SocketPathsMustFitAUnixSocketAddress) {
  // "/srv/vms/" + owner + "/monitor.sock": the monitor socket is the longest.
  const std::string root = "/srv/vms";
  // 8 bytes of root, 1 slash and 13 of "/monitor.sock" make 22, so an owner of 84 characters gives
  // a path of 106 bytes.
  const size_t fixed = root.size() + 1 + std::string_view("/monitor.sock").size();
  struct Case {
    size_t monitorBytes = 0;
    bool ok = false;
  };
  // 107 is the last length that fits, as the 108 bytes of sun_path must also hold the closing NUL.
  // A size here must exceed 22, or the unsigned subtraction below wraps or leaves an empty owner.
  const Case cases[] = {{106, true}, {107, true}, {108, false}, {111, false}, {230, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.monitorBytes);
    Result<VMDir> dir = VMDir::For(root, std::string(c.monitorBytes - fixed, 'a'));
    ASSERT_TRUE(dir) << dir.error().message();
    ASSERT_EQ(dir->MonitorSocket().size(), c.monitorBytes);
    Result<> fits = dir->CheckSocketPaths();
    EXPECT_EQ(fits.has_value(), c.ok);
    if (!fits) {
      EXPECT_EQ(fits.error().message(), "owner ID too long: socket path " + dir->MonitorSocket() +
                                            " is " + std::to_string(c.monitorBytes) +
                                            " bytes, longer than the 107 a Unix socket allows");
    }
  }
  // The QMP socket's name is shorter: it alone would have fitted.
  Result<VMDir> dir = VMDir::For(root, std::string(108 - fixed, 'b'));
  // An owner of 86 characters makes the QMP path 104 bytes and the monitor path 108, so the check
  // must fail on the monitor socket alone.
  ASSERT_TRUE(dir);
  EXPECT_LE(dir->QMPSocket().size(), VMDir::kMaxSocketPath);
  EXPECT_FALSE(dir->CheckSocketPaths());
}

TEST(VMDir, OwnerBreakingTheIdentifierRuleGivesTheRulesError) {
  // Empty and dotted names, slashes, a space, a newline and a non-ASCII letter are all refused,
  // even "./a1", which cleaning would have reduced to a valid ID.
  for (const char* owner : {"", ".", "..", "a/b", "../root", "a1/", "./a1", "a b", "a\n", "é"}) {
    SCOPED_TRACE(owner);
    Result<VMDir> dir = VMDir::For("/srv/vms", owner);
    ASSERT_FALSE(dir);
    // Compared with CheckID's own message, so its wording can change without breaking this test,
    // but For must not add to it.
    EXPECT_EQ(dir.error().message(), base::CheckID(owner).error().message());
  }
}

TEST(UnitName, IsVmDashOwner) { EXPECT_EQ(UnitName("a1"), "vm-a1"); }

}  // namespace
}  // namespace compute::domain
