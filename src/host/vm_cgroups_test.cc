/*
 * Checks the cgroup parsers on literal texts, then the class on a made-up cgroup tree in a
 * temporary directory, so the machine's own cgroups play no part. The tables pair an input with
 * the wanted value, where nullopt stands for a refusal.
 */
#include "host/vm_cgroups.h"

#include <gtest/gtest.h>

#include "support/cgroups.h"
#include "support/files.h"

namespace compute::host {
namespace {

using namespace std::chrono_literals;

TEST(UserManagerCgroup, TakesTheUnifiedPathUpToTheManagersUnit) {
  struct Case {
    std::string_view self = {};
    std::optional<std::string> want = {};
  };
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/compute.service\n",
       "/user.slice/user-1000.slice/user@1000.service"},
      // A hybrid host lists the v1 hierarchies too; one of them may look alike.
      {"12:cpu:/user.slice/user@7.service\n0::/user.slice/user-999.slice/user@999.service/x\n",
       "/user.slice/user-999.slice/user@999.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service",
       "/user.slice/user-1000.slice/user@1000.service"},
      {"0::/system.slice/compute.service\n", std::nullopt},  // a system service
      {"0::/user.slice/user-1000.slice/session-3.scope\n", std::nullopt},
      {"0::/\n", std::nullopt},
      {"1:name=systemd:/user.slice/user@1000.service\n", std::nullopt},  // no v2 line
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, as the cases share one assertion.
    SCOPED_TRACE(c.self);
    EXPECT_EQ(UserManagerCgroup(c.self), c.want);
  }
}

// The second case has its line last and unterminated, and its value 0 must stay distinct from
// nullopt. The refusals cover text that is no number, a sign, and trailing characters after a
// number.
TEST(UsageUsec, ReadsItsLineOnly) {
  struct Case {
    std::string_view stat = {};
    std::optional<uint64_t> want = {};
  };
  const Case cases[] = {
      {"usage_usec 1234567\nuser_usec 1000000\nsystem_usec 234567\n", 1234567},
      {"user_usec 5\nusage_usec 0", 0},
      {"usage_usec x\n", std::nullopt},
      {"usage_usec -1\n", std::nullopt},
      {"usage_usec 12 3\n", std::nullopt},
      {"user_usec 5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(UsageUsec(c.stat), c.want);
  }
}

// Each test gets its own temporary directory, so no cgroup files carry over between tests.
class VMCgroupsTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

TEST_F(VMCgroupsTest, ReadsEachVMsUnitInTheManagersSlice) {
  const testsupport::FakeCgroups fake = testsupport::MakeUserManagerCgroups(dir_.path());
  // Stands for 2.5 seconds of CPU time and 1048576 bytes of memory; the expectations below read
  // the same two numbers back.
  testsupport::WriteVMCgroup(fake, "web-1", 2500000, 1 << 20);
  Result<VMCgroups> cgroups = VMCgroups::Find(fake.selfFile, fake.root);
  ASSERT_TRUE(cgroups) << cgroups.error().message();
  EXPECT_EQ(cgroups->Slice(), fake.root + "/user.slice/user-1000.slice/user@1000.service/vm.slice");
  EXPECT_EQ(cgroups->CPUUsed("web-1"), 2500000us);
  EXPECT_EQ(cgroups->MemoryUsed("web-1"), uint64_t{1} << 20);
  // A unit that is not there, and an ID that would climb out of the slice.
  testsupport::WriteVMCgroup(fake, "../x", 1, 1);
  // Files were requested for "../x" just above, so its nullopt is meant to come from the
  // identifier check and not from a file that nobody wrote.
  for (std::string_view id : {"gone", "../x", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cgroups->CPUUsed(id), std::nullopt);
    EXPECT_EQ(cgroups->MemoryUsed(id), std::nullopt);
  }
}

// Covers two ways to fail: a cgroup file that cannot be opened, and one that is readable but whose
// v2 path holds no user manager. The messages are compared whole, so both must name the file
// concerned.
TEST_F(VMCgroupsTest, FindFailsWithoutAUserManager) {
  const std::string missing = dir_ / "missing";
  Result<VMCgroups> cgroups = VMCgroups::Find(missing, dir_.path());
  ASSERT_FALSE(cgroups);
  EXPECT_EQ(cgroups.error().message(),
            "find vm cgroups: open " + missing + ": No such file or directory");

  const std::string self = dir_ / "self";
  testsupport::WriteFile(self, "0::/system.slice/compute.service\n");
  cgroups = VMCgroups::Find(self, dir_.path());
  ASSERT_FALSE(cgroups);
  EXPECT_EQ(cgroups.error().message(),
            "find vm cgroups: " + self + " names no user manager (user@<uid>.service)");
}

}  // namespace
}  // namespace compute::host
