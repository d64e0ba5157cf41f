/*
 * Builds a small tree of files in a temporary directory and runs CheckDevicePath and OpenDevice
 * over names that lead into it. The fixture lays the tree out afresh for each test and supplies
 * the rules, with agent as the work directory and agent/a1 as the VM's own. Refusals are mostly
 * compared as whole messages, which pins both the rule that fired and the path it judged. Disk
 * roots are passed per call, since an empty list switches that rule off.
 */
#include "attachment/device_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace compute::attachment {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

// The agent's files and a tenant's disk, with the names a control plane
// could give to reach them.
class DevicePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"agent/a1/cloudinit", "agent/b1/cloudinit", "etc", "disks", "other"}) {
      fs::create_directories(tmp_ / d);
    }
    for (const char* f : {"agent/vms.yml", "agent/attachments.yml", "agent/a1/disk.qcow2",
                          "agent/b1/disk.qcow2", "agent/b1/cloudinit/user-data", "base.qcow2",
                          "etc/config.yaml", "disks/d1.raw", "other/d2.raw"}) {
      WriteFile(tmp_ / f, "x");
    }
    ::mkfifo((tmp_ / "disks/fifo").c_str(), 0600);
    // Links from disks into the agent's directory, one to a file and one to a directory, whose
    // names give no sign of where they lead.
    fs::create_symlink(tmp_ / "agent/vms.yml", tmp_ / "disks/state-link");
    fs::create_symlink(tmp_ / "agent/b1", tmp_ / "disks/b1-link");
    fs::create_symlink(tmp_ / "base.qcow2", tmp_ / "disks/base-link");
    // Resolving a hard link leaves its own name, disks/config-hardlink, so only comparing device
    // and inode shows that it is the configuration file. The target must exist already, hence the
    // files are written first.
    fs::create_hard_link(tmp_ / "etc/config.yaml", tmp_ / "disks/config-hardlink");
    // A crossed pair: d1-link lies outside disks but leads into it, d2-link the reverse, so
    // judging the name instead of the target would get both wrong.
    fs::create_symlink(tmp_ / "disks/d1.raw", tmp_ / "other/d1-link");
    fs::create_symlink(tmp_ / "other/d2.raw", tmp_ / "disks/d2-link");
  }

  PathRules rules(std::vector<std::string> roots = {}) const {
    return {.WorkDirRoot = tmp_ / "agent",
            .BaseImagePath = tmp_ / "base.qcow2",
            .ConfigPath = tmp_ / "etc/config.yaml",
            .DiskRoots = std::move(roots)};
  }
  // Relative paths start at agent/a1, so disk.qcow2 means agent/a1/disk.qcow2.
  Result<> check(const std::string& path, std::vector<std::string> roots = {}) {
    return CheckDevicePath(tmp_ / "agent/a1", path, rules(std::move(roots)));
  }
  Result<base::UniqueFd> open(const std::string& path, std::vector<std::string> roots = {}) {
    return OpenDevice(tmp_ / "agent/a1", path, rules(std::move(roots)));
  }

  TempDir tmp_;
};

TEST_F(DevicePathTest, TheAgentsOwnFilesAreRefusedUnderEveryName) {
  // Refusals print the path with symlinks followed, so the expected text needs canonical names:
  // the temporary directory may itself be reached through a link.
  const std::string work = fs::canonical(tmp_ / "agent").string();
  const std::string base = fs::canonical(tmp_ / "base.qcow2").string();
  const std::string config = fs::canonical(tmp_ / "etc/config.yaml").string();
  struct Case {
    std::string path;
    std::string why;  // the error after "device path <path> is refused: "
  };
  const std::vector<Case> cases = {
      {tmp_ / "agent/vms.yml", work + "/vms.yml is inside the agent's work directory " + work},
      {tmp_ / "agent/b1/disk.qcow2",
       work + "/b1/disk.qcow2 is inside the agent's work directory " + work},
      {tmp_ / "agent/b1/cloudinit/user-data",
       work + "/b1/cloudinit/user-data is inside the agent's work directory " + work},
      {tmp_ / "agent", work + " is inside the agent's work directory " + work},
      {tmp_ / "disks/state-link", work + "/vms.yml is inside the agent's work directory " + work},
      {tmp_ / "disks/b1-link/disk.qcow2",
       work + "/b1/disk.qcow2 is inside the agent's work directory " + work},
      {tmp_ / "disks/../agent/attachments.yml",
       work + "/attachments.yml is inside the agent's work directory " + work},
      // Relative names are QEMU's, in the VM's own directory.
      {"disk.qcow2", work + "/a1/disk.qcow2 is inside the agent's work directory " + work},
      {"../b1/disk.qcow2", work + "/b1/disk.qcow2 is inside the agent's work directory " + work},
      {tmp_ / "base.qcow2", base + " is the base image"},
      {tmp_ / "disks/base-link", base + " is the base image"},
      {tmp_ / "etc/config.yaml", config + " is the agent's configuration file"},
      {tmp_ / "disks/config-hardlink", fs::canonical(tmp_ / "disks/config-hardlink").string() +
                                           " is the agent's configuration file"},
  };
  for (const Case& c : cases) {
    Result<> got = check(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), "device path \"" + c.path + "\" is refused: " + c.why);
    // Opened, the file itself is judged, with the same words.
    if (c.path == tmp_ / "agent") continue;
    // The work directory itself is skipped above because opening a directory read-write fails with
    // its own error before any rule is consulted.
    Result<base::UniqueFd> opened = open(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().message(), "device path \"" + c.path + "\" is refused: " + c.why);
  }
}

// What the agent opens for a confined VM must be a disk it may hand over:
// anything else fails with the agent's reason, and a good one comes back
// open for reading and writing, blocking, closed on exec.
TEST_F(DevicePathTest, AnOpenedDeviceIsADiskOrNothing) {
  struct Case {
    std::string path;
    std::string error;  // empty: opened
    std::vector<std::string> roots = {};
  };
  // Opening comes first, then the file's kind, then the rules, so a directory or a missing file
  // yields the system's error text. The three cases without an error all lead to disks/d1.raw;
  // other/d1-link passes with disks as root because the opened file's real location is judged.
  const std::vector<Case> cases = {
      {tmp_ / "disks/fifo", "is refused: it is a FIFO, not a disk image or a block device"},
      {"/dev/null", "is refused: it is a character device, not a disk image or a block device"},
      {tmp_ / "disks", "cannot be opened: Is a directory"},
      {tmp_ / "missing.raw", "cannot be opened: No such file or directory"},
      {"", "is refused: it names no file"},
      {tmp_ / "other/d2.raw",
       "is refused: " + fs::canonical(tmp_ / "other/d2.raw").string() +
           " is under none of vm.diskRoots",
       {tmp_ / "disks"}},
      {tmp_ / "disks/d1.raw", ""},
      {tmp_ / "other/d1-link", "", {tmp_ / "disks"}},
      {"../../disks/d1.raw", ""},
  };
  struct stat d1 {};
  ASSERT_EQ(::stat((tmp_ / "disks/d1.raw").c_str(), &d1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<base::UniqueFd> fd = open(c.path, c.roots);
    if (!c.error.empty()) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().message(), "device path \"" + c.path + "\" " + c.error);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().message();
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_ino, d1.st_ino);
    const int flags = ::fcntl(fd->get(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    // Close-on-exec belongs to the descriptor, not to the open file, hence F_GETFD here and
    // F_GETFL above.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
}

TEST_F(DevicePathTest, OtherPathsAreLeftToQemuAndDiskRootsLimitThem) {
  // Without roots: any other file, and what does not resolve, is QEMU's.
  for (const std::string& path :
       {tmp_ / "disks/d1.raw", tmp_ / "other/d1-link", tmp_ / "disks/fifo", tmp_ / "disks",
        tmp_ / "missing.raw", tmp_ / "agent/a1/missing", std::string("missing"), std::string()}) {
    // CheckDevicePath does not look at the file's kind, so the FIFO and the directory pass here
    // though OpenDevice fails on both.
    EXPECT_TRUE(check(path)) << path;
  }
  // The trailing slash must not spoil the match: resolving drops it, and inside() strips it from
  // the root as written. As not-yet.raw does not exist, its absolute name is judged.
  const std::vector<std::string> roots = {tmp_ / "disks/"};
  for (const std::string& path :
       {tmp_ / "disks/d1.raw", tmp_ / "other/d1-link", tmp_ / "disks/not-yet.raw", std::string()}) {
    EXPECT_TRUE(check(path, roots)) << path;
  }
  const std::string d2 = fs::canonical(tmp_ / "other/d2.raw").string();
  // judged is the path the refusal must name: the target for d2-link, and for the missing new.raw
  // the tidied name, where disks/../other/new.raw becomes other/new.raw and the leading disks no
  // longer counts.
  for (auto [path, judged] :
       {std::pair{tmp_ / "other/d2.raw", d2}, std::pair{tmp_ / "disks/d2-link", d2},
        std::pair{tmp_ / "disks/../other/new.raw",
                  fs::path(tmp_ / "other/new.raw").lexically_normal().string()}}) {
    Result<> got = check(path, roots);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "device path \"" + path + "\" is refused: " + judged +
                                         " is under none of vm.diskRoots");
  }
  // A root never opens the agent's own files.
  EXPECT_FALSE(check(tmp_ / "agent/vms.yml", {tmp_.path()}));
}

}  // namespace
}  // namespace compute::attachment
