// The seed image made with the real openssl, genisoimage and isoinfo (the
// host tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qemu/cloudinit.h"
#include "qemu/internal.h"
#include "support/child.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sample_vm.h"

namespace compute::qemu {
namespace {

namespace fs = std::filesystem;
using testsupport::CurrentUmask;
using testsupport::FakeBin;
using testsupport::Lines;
using testsupport::LogCapture;
using testsupport::ModeOf;
using testsupport::MustRun;
using testsupport::ReadAll;
using testsupport::SampleVM;
using testsupport::TempDir;
using testsupport::VMDirOf;

// The tail shared by the login errors, with the 32 of kMaxLoginLength written out so that a
// changed limit shows up here.
constexpr std::string_view kLoginRule =
    ": a user name is 1 to 32 ASCII letters, digits, '.', '_' or '-', not starting with '-'";

// The salt is random, so no fixed hash can be expected. The test takes the salt out of the result
// instead and has openssl repeat the work with it.
TEST(HashPassword, GivesTheSha512CryptHashOfThePassword) {
  Result<std::string> hash = HashPassword("secret");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(IsSHA512CryptHash(*hash)) << *hash;
  // Hashing "secret" again with the same salt gives the same text: the line
  // feed that ended the input does not belong to the password.
  const std::string salt = hash->substr(3, hash->find('$', 3) - 3);
  // openssl prints a line break after the hash, which HashPassword trimmed; it is put back for the
  // comparison.
  EXPECT_EQ(MustRun({"openssl", "passwd", "-6", "-salt", salt, "-stdin"}, "secret\n"),
            *hash + "\n");

  Result<std::string> other = HashPassword("secret");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(*other, *hash) << "openssl picks a new salt each time";
}

// Prepares the VM directory that CreateCloudInitISO expects its caller to have made, and captures
// the log of each test.
class CreateCloudInitISOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    // "a1" is the owner of the default SampleVM, so this is the directory that vmDir() stands for.
    dir_ = root_ + "/a1";
    fs::create_directories(dir_);
  }
  std::string seed(const std::string& name) const { return dir_ + "/cloudinit/" + name; }
  domain::VMDir vmDir() const { return VMDirOf(root_); }

  TempDir tmp_;
  std::string root_;
  std::string dir_;
  LogCapture logs_;
};

TEST_F(CreateCloudInitISOTest, WritesBothFilesAndACidataImage) {
  Result<std::string> iso = CreateCloudInitISO(SampleVM(), vmDir());
  ASSERT_TRUE(iso) << iso.error().message();
  EXPECT_EQ(*iso, dir_ + "/cloudinit.iso");
  // Compares the whole log, so a successful run must write this one line and no other.
  EXPECT_EQ(logs_.Lines(), (std::vector<std::string>{"level=INFO msg=\"cloud-init iso created\" "
                                                     "path=" +
                                                     *iso}));

  // The user-data holds the password hash: the account's alone.
  EXPECT_EQ(ModeOf(dir_), 0700);
  // The directories are set by chmod, which ignores the umask, so their mode is exact. The
  // documents do not exist yet when modes are tightened; they get theirs at creation, where the
  // umask applies. With a umask of 022 that is still 0600.
  EXPECT_EQ(ModeOf(dir_ + "/cloudinit"), 0700);
  EXPECT_EQ(ModeOf(seed("user-data")), 0600 & ~CurrentUmask());
  EXPECT_EQ(ModeOf(seed("meta-data")), 0600 & ~CurrentUmask());
  const std::string userData = ReadAll(seed("user-data"));
  std::vector<std::string> lines = Lines(userData);
  ASSERT_EQ(lines.size(), 36u);
  const std::string hash = lines[12].substr(std::string("    passwd: ").size());
  EXPECT_TRUE(IsSHA512CryptHash(hash)) << lines[12];
  // Each run has a new salt, so the expected document is rendered with the hash found in the file.
  // Everything else in it must then match byte for byte.
  EXPECT_EQ(userData, renderUserData(SampleVM(), hash));
  EXPECT_EQ(ReadAll(seed("meta-data")), "instance-id: a1\nlocal-hostname: vm-a1\n");

  const std::string info = MustRun({"isoinfo", "-d", "-i", *iso});
  // The line break belongs to the search text, so a longer label that merely starts with "cidata"
  // would not match.
  EXPECT_NE(info.find("Volume id: cidata\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Joliet"), std::string::npos) << info;
  EXPECT_NE(info.find("Rock Ridge"), std::string::npos) << info;
  // Lists the Rock Ridge names. Both documents must sit at the root of the image, without the
  // "cloudinit" directory they were read from; sorting makes the order irrelevant.
  std::vector<std::string> listing = Lines(MustRun({"isoinfo", "-R", "-f", "-i", *iso}));
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(listing, (std::vector<std::string>{"/meta-data", "/user-data"}));
  // Reads the documents back out of the image, which shows that they were packed after being
  // written in full.
  EXPECT_EQ(MustRun({"isoinfo", "-R", "-x", "/user-data", "-i", *iso}), userData);
  EXPECT_EQ(MustRun({"isoinfo", "-R", "-x", "/meta-data", "-i", *iso}), ReadAll(seed("meta-data")));
}

TEST_F(CreateCloudInitISOTest, RunningTwiceReplacesTheFilesAndTheImage) {
  ASSERT_TRUE(CreateCloudInitISO(SampleVM("a1", "alice"), vmDir()));
  // Longer than the real document, so a write that did not truncate the file would leave a tail
  // behind.
  testsupport::WriteFile(seed("meta-data"), "a much longer leftover than the real document\n");
  Result<std::string> iso = CreateCloudInitISO(SampleVM("a1", "bob"), vmDir());
  ASSERT_TRUE(iso) << iso.error().message();
  EXPECT_EQ(Lines(ReadAll(seed("user-data")))[6], "  - name: bob");
  EXPECT_EQ(ReadAll(seed("meta-data")), "instance-id: a1\nlocal-hostname: vm-a1\n");
  // The image has to be rebuilt as well: one kept from the first run would still hold alice's
  // document.
  const std::string packed = MustRun({"isoinfo", "-R", "-x", "/user-data", "-i", *iso});
  EXPECT_EQ(packed, ReadAll(seed("user-data")));
}

// What an earlier version left: everything readable by all.
TEST_F(CreateCloudInitISOTest, SeedOfAnEarlierVersionIsMadePrivate) {
  fs::create_directories(dir_ + "/cloudinit");
  testsupport::WriteFile(seed("user-data"), "old\n");
  testsupport::WriteFile(seed("meta-data"), "old\n");
  for (const std::string& path : {dir_, dir_ + "/cloudinit"})
    fs::permissions(path, fs::perms(0755));
  // Set explicitly, since the modes files get at creation depend on the umask of whoever runs the
  // tests.
  for (const std::string& path : {seed("user-data"), seed("meta-data")}) {
    fs::permissions(path, fs::perms(0644));
  }

  Result<bool> changed = MakeSeedPrivate(vmDir());
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ModeOf(dir_), 0700);
  EXPECT_EQ(ModeOf(dir_ + "/cloudinit"), 0700);
  EXPECT_EQ(ModeOf(seed("user-data")), 0600);
  EXPECT_EQ(ModeOf(seed("meta-data")), 0600);
  // A second call finds each mode in place, so it succeeds and reports no change.
  changed = MakeSeedPrivate(vmDir());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed) << "nothing left to change";

  // A start rewrites the documents in place, and they keep the private modes.
  fs::permissions(seed("user-data"), fs::perms(0644));
  ASSERT_TRUE(CreateCloudInitISO(SampleVM(), vmDir()));
  // Exactly 0600, with no umask in the sum: the file existed, so chmod set its mode before the
  // document was written.
  EXPECT_EQ(ModeOf(seed("user-data")), 0600);
  EXPECT_NE(ReadAll(seed("user-data")), "old\n");
}

// The VM directory does exist here and may get a new mode, depending on the umask. That is why the
// test asks for success but does not check the returned flag.
TEST_F(CreateCloudInitISOTest, MakeSeedPrivateLeavesWhatIsMissingMissing) {
  Result<bool> changed = MakeSeedPrivate(vmDir());
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_FALSE(fs::exists(dir_ + "/cloudinit"));
  EXPECT_FALSE(fs::exists(seed("user-data")));
}

// The second login shows what the rule prevents: pasted into the document, its line breaks would
// open a runcmd section of its own.
TEST_F(CreateCloudInitISOTest, RefusedLoginOrPasswordWritesNothing) {
  struct Case {
    std::string login = {};
    std::string password = {};
    std::string error = {};
  };
  const Case cases[] = {
      {"al: ice", "secret", "invalid login \"al: ice\"" + std::string(kLoginRule)},
      {"x\nruncmd:\n  - [ sh, -c, evil ]", "secret",
       "invalid login \"x\\nruncmd:\\n  - [ sh, -c, evil ]\"" + std::string(kLoginRule)},
      {"alice", "", "invalid password: it is empty"},
      {"alice", "a\nb", "invalid password: it holds a line feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    Result<std::string> iso = CreateCloudInitISO(SampleVM("a1", c.login, c.password), vmDir());
    ASSERT_FALSE(iso);
    EXPECT_EQ(iso.error().message(), c.error);
    // The VM directory is still empty, so the refusal came before the seed directory was made.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(CreateCloudInitISOTest, OpensslFailureCreatesNothing) {
  FakeBin bin(tmp_ / "bin");
  // Stands in for openssl with a script that prints a message and exits 1; the expected error
  // joins the status and that output.
  bin.Script("openssl", "echo 'openssl: out of entropy'\nexit 1");
  Result<std::string> iso = CreateCloudInitISO(SampleVM(), vmDir());
  ASSERT_FALSE(iso);
  EXPECT_EQ(iso.error().message(), "openssl passwd: exit status 1 (openssl: out of entropy)");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Each case blocks one step by putting an entry of the wrong type in its place, then compares the
// error and what is left on disk. The later the blocked step, the more entries remain: in the last
// case user-data is there because it is written before meta-data.
TEST_F(CreateCloudInitISOTest, EachFailureSaysWhereAndLeavesWhatWasWritten) {
  struct Case {
    std::string name = {};
    std::function<void()> prepare = {};
    std::string error = {};
    std::vector<std::string> left = {};  // entries below the VM directory
  };
  const std::vector<Case> cases = {
      {"seed dir is a file",
       [&] { testsupport::WriteFile(dir_ + "/cloudinit", ""); },
       "mkdir cloudinit: mkdir " + dir_ + "/cloudinit: Not a directory",
       {"cloudinit"}},
      {"user-data is a directory",
       [&] { fs::create_directories(seed("user-data")); },
       "write user-data: open " + seed("user-data") + ": Is a directory",
       {"cloudinit", "cloudinit/user-data"}},
      {"meta-data is a directory",
       [&] { fs::create_directories(seed("meta-data")); },
       "write meta-data: open " + seed("meta-data") + ": Is a directory",
       {"cloudinit", "cloudinit/meta-data", "cloudinit/user-data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty VM directory, as entries left by the case before would show
    // up in the listing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.prepare();
    Result<std::string> iso = CreateCloudInitISO(SampleVM(), vmDir());
    ASSERT_FALSE(iso);
    EXPECT_EQ(iso.error().message(), c.error);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      left.push_back(fs::relative(e.path(), dir_).string());
    }
    // The directory iterator promises no order, so the entries are sorted to match the lists in
    // the cases.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
  // user-data was written whole before meta-data failed.
  EXPECT_EQ(Lines(ReadAll(seed("user-data"))).size(), 36u);
}

// The image step comes last, so both documents are already complete when it fails, and they stay.
TEST_F(CreateCloudInitISOTest, GenisoimageFailureKeepsBothSeedFiles) {
  fs::create_directories(dir_ + "/cloudinit.iso");  // cannot be opened as the image
  Result<std::string> iso = CreateCloudInitISO(SampleVM(), vmDir());
  ASSERT_FALSE(iso);
  const std::string& msg = iso.error().message();
  // The start and the end of the message are checked apart, which leaves open what genisoimage
  // prints in between.
  EXPECT_TRUE(msg.starts_with("genisoimage: exit status 21 (")) << msg;
  EXPECT_NE(
      msg.find("Is a directory. Unable to open disc image file '" + dir_ + "/cloudinit.iso'.)"),
      std::string::npos)
      << msg;
  EXPECT_EQ(Lines(ReadAll(seed("user-data"))).size(), 36u);
  EXPECT_EQ(ReadAll(seed("meta-data")), "instance-id: a1\nlocal-hostname: vm-a1\n");
  // The "iso created" line is logged after genisoimage has succeeded, so a failed run must log
  // nothing.
  EXPECT_TRUE(logs_.Lines().empty());
}

}  // namespace
}  // namespace compute::qemu
