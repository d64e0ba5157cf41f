#include "qemu/cloudinit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "support/child.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace compute::qemu {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::CurrentUmask;
using testsupport::FakeBin;
using testsupport::Lines;
using testsupport::LogCapture;
using testsupport::ModeOf;
using testsupport::MustRun;
using testsupport::ReadAll;
using testsupport::TempDir;

constexpr std::string_view kLoginRule =
    ": a user name is 1 to 32 ASCII letters, digits, '.', '_' or '-', not starting with '-'";
// A real `openssl passwd -6` output.
constexpr std::string_view kHash =
    "$6$Yi6sVJ6ZUUdQjwIb$tvmW3ynr4v4YSdiRdlVfr8XAn.hpCPgg4ykzCGXpx5rpN3dkZuXEMsOBSTOPbuHOaFkaFYMvMC"
    "FHy9HYrUoy0/";

domain::ComputeVM sampleVM(std::string owner = "a1", std::string login = "alice",
                           std::string password = "secret") {
  domain::ComputeVM vm;
  vm.OwnerID = std::move(owner);
  vm.Spec = {.Name = "web",
             .MemoryMb = 128,
             .CPUCores = 1,
             .Login = std::move(login),
             .Password = std::move(password)};
  return vm;
}

TEST(CheckLogin, AcceptsOnlyConservativeUserNames) {
  struct Case {
    std::string login = {};
    bool ok = false;
  };
  const Case cases[] = {
      {"alice", true},
      {"a", true},
      {"a.b_c-d", true},
      {"Alice01", true},
      {"1abc", true},
      {"x-", true},
      {std::string(32, 'x'), true},
      {"", false},
      {std::string(33, 'x'), false},
      {"-x", false},
      {"al: ice", false},
      {"a:b", false},
      {"a\nusers:", false},
      {"a\"b", false},
      {"a'b", false},
      {"a b", false},
      {"a#b", false},
      {"a\tb", false},
      {"a/b", false},
      {"a\rb", false},
      {"a\0b"s, false},
      {"é", false},
      {"[a]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    EXPECT_EQ(CheckLogin(c.login).has_value(), c.ok);
  }
}

TEST(CheckLogin, ErrorQuotesTheLoginAndStatesTheRule) {
  struct Case {
    std::string login = {};
    std::string error = {};
  };
  const Case cases[] = {
      {"al: ice", "invalid login \"al: ice\"" + std::string(kLoginRule)},
      {"a\n- name: root", "invalid login \"a\\n- name: root\"" + std::string(kLoginRule)},
      {"", "invalid login \"\"" + std::string(kLoginRule)},
  };
  for (const Case& c : cases) {
    Result<> ok = CheckLogin(c.login);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), c.error);
  }
}

TEST(CheckPassword, RefusesWhatCannotBeOneLineForOpenssl) {
  struct Case {
    std::string password = {};
    std::string error = {};  // empty: accepted
  };
  const Case cases[] = {
      {"secret", ""},
      {"with space", ""},
      {"cr\r", ""},
      {"ünïcode", ""},
      {"", "invalid password: it is empty"},
      {"one\ntwo", "invalid password: it holds a line feed"},
      {"trailing\n", "invalid password: it holds a line feed"},
      {"nul\0byte"s, "invalid password: it holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Result<> ok = CheckPassword(c.password);
    EXPECT_EQ(ok.has_value(), c.error.empty());
    if (!ok) {
      EXPECT_EQ(ok.error().message(), c.error);
    }
  }
}

TEST(IsSHA512CryptHash, AcceptsOneHashOnly) {
  const std::string hash(kHash);
  const std::string sum = hash.substr(hash.rfind('$') + 1);
  struct Case {
    std::string text = {};
    bool ok = false;
  };
  const Case cases[] = {
      {hash, true},
      {"$6$rounds=5000$Yi6sVJ6ZUUdQjwIb$" + sum, true},
      {"$6$a$" + sum, true},
      {"", false},
      {"<NULL>", false},
      {hash + "\n" + hash, false},
      {hash + " ", false},
      {"$5$Yi6sVJ6ZUUdQjwIb$" + sum, false},
      {"$6$Yi6sVJ6ZUUdQjwIbX$" + sum, false},  // salt of 17
      {"$6$$" + sum, false},
      {"$6$Yi6sVJ6ZUUdQjwIb$" + sum.substr(1), false},  // 85
      {"$6$Yi6sVJ6ZUUdQjwIb$" + sum + "x", false},      // 87
      {"$6$Yi:sVJ6ZUUdQjwIb$" + sum, false},
      {"$6$rounds=$Yi6sVJ6ZUUdQjwIb$" + sum, false},
      {"$6$rounds=5x$Yi6sVJ6ZUUdQjwIb$" + sum, false},
      {"$6$Yi6sVJ6ZUUdQjwIb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsSHA512CryptHash(c.text), c.ok);
  }
}

TEST(HashPasswordOpenSSL, GivesTheSha512CryptHashOfThePassword) {
  Result<std::string> hash = HashPasswordOpenSSL("secret");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(IsSHA512CryptHash(*hash)) << *hash;
  // Hashing "secret" again with the same salt gives the same text: the line
  // feed that ended the input is not part of the password.
  const std::string salt = hash->substr(3, hash->find('$', 3) - 3);
  EXPECT_EQ(MustRun({"openssl", "passwd", "-6", "-salt", salt, "-stdin"}, "secret\n"),
            *hash + "\n");

  Result<std::string> other = HashPasswordOpenSSL("secret");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(*other, *hash) << "openssl picks a new salt each time";
}

class HashWithFakeOpenssl : public ::testing::Test {
 protected:
  // The stand-in keeps its standard input and answers with output and status.
  void install(const std::string& output, int status) {
    bin_.Script("openssl", "cat > '" + tmp_ / "stdin" + "'\nprintf '%s' '" + output + "'\nexit " +
                               std::to_string(status));
  }
  TempDir tmp_;
  FakeBin bin_{tmp_ / "bin"};
};

TEST_F(HashWithFakeOpenssl, PasswordGoesOnStandardInputNeverOnTheCommandLine) {
  install(std::string(kHash) + "\n", 0);
  Result<std::string> hash = HashPasswordOpenSSL("s3cret pass");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, kHash);
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{"openssl passwd -6 -stdin"}));
  EXPECT_EQ(ReadAll(tmp_ / "stdin"), "s3cret pass\n");
}

TEST_F(HashWithFakeOpenssl, RefusedPasswordsNeverReachOpenssl) {
  install(std::string(kHash) + "\n", 0);
  struct Case {
    std::string password = {};
    std::string error = {};
  };
  const Case cases[] = {
      {"", "invalid password: it is empty"},
      {"one\ntwo", "invalid password: it holds a line feed"},
      {"nul\0byte"s, "invalid password: it holds a NUL byte"},
  };
  for (const Case& c : cases) {
    Result<std::string> hash = HashPasswordOpenSSL(c.password);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message(), c.error);
  }
  EXPECT_TRUE(bin_.Calls().empty());
}

TEST_F(HashWithFakeOpenssl, OutputOtherThanOneHashIsRefused) {
  const std::string hash(kHash);
  struct Case {
    std::string output = {};
    bool ok = false;
  };
  const Case cases[] = {
      // What openssl prints for an empty line, then for two lines.
      {"<NULL>\n", false},     {hash + "\n" + hash + "\n", false}, {"", false},
      {"Password: \n", false}, {"  " + hash + "\n\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    install(c.output, 0);
    Result<std::string> got = HashPasswordOpenSSL("secret");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, hash);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "openssl passwd: output is not one SHA-512-crypt hash");
    }
  }
}

TEST_F(HashWithFakeOpenssl, FailureCarriesStatusAndTrimmedOutput) {
  install("\n  passwd: bad things \n", 1);
  Result<std::string> hash = HashPasswordOpenSSL("secret");
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().message(), "openssl passwd: exit status 1 (passwd: bad things)");
}

TEST(RenderUserData, FillsTheThirtySixLines) {
  const std::string doc = renderUserData(sampleVM("a1", "alice"), kHash);
  const std::string expected =
      "#cloud-config\n"
      "hostname: vm-a1\n"
      "fqdn: vm-a1.local\n"
      "manage_etc_hosts: true\n"
      "\n"
      "users:\n"
      "  - name: alice\n"
      "    gecos: alice\n"
      "    groups: [adm, sudo]\n"
      "    sudo: \"ALL=(ALL) NOPASSWD:ALL\"\n"
      "    shell: /bin/bash\n"
      "    lock_passwd: false\n"
      "    passwd: " +
      std::string(kHash) +
      "\n"
      "\n"
      "ssh_pwauth: true\n"
      "disable_root: true\n"
      "\n"
      "package_update: true\n"
      "packages:\n"
      "  - openssh-server\n"
      "\n"
      "write_files:\n"
      "  - path: /etc/ssh/sshd_config.d/99-cloud-init-pw.conf\n"
      "    owner: root:root\n"
      "    permissions: '0644'\n"
      "    content: |\n"
      "      PasswordAuthentication yes\n"
      "      KbdInteractiveAuthentication yes\n"
      "      ChallengeResponseAuthentication no\n"
      "      UsePAM yes\n"
      "\n"
      "runcmd:\n"
      "  - [ systemctl, enable, ssh ]\n"
      "  - [ systemctl, start, ssh ]\n"
      "  - [ systemctl, restart, ssh ]\n"
      "final_message: \"Cloud-init done. User alice is ready with password login.\"\n";
  EXPECT_EQ(doc, expected);
  EXPECT_EQ(Lines(doc).size(), 36u);
  EXPECT_TRUE(doc.ends_with("\n"));
}

TEST(RenderUserData, ValuesLandOnTheirLinesUnchanged) {
  struct Case {
    std::string owner = {};
    std::string login = {};
  };
  const Case cases[] = {{"b-2_X", "bob.smith"}, {"7", "x_"}, {"vm", std::string(32, 'z')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " " + c.login);
    std::vector<std::string> lines = Lines(renderUserData(sampleVM(c.owner, c.login), "$6$s$h"));
    ASSERT_EQ(lines.size(), 36u);
    EXPECT_EQ(lines[1], "hostname: vm-" + c.owner);
    EXPECT_EQ(lines[2], "fqdn: vm-" + c.owner + ".local");
    EXPECT_EQ(lines[6], "  - name: " + c.login);
    EXPECT_EQ(lines[7], "    gecos: " + c.login);
    EXPECT_EQ(lines[12], "    passwd: $6$s$h");
    EXPECT_EQ(lines[35], "final_message: \"Cloud-init done. User " + c.login +
                             " is ready with password login.\"");
  }
}

TEST(RenderMetaData, TwoLines) {
  EXPECT_EQ(renderMetaData(sampleVM("a1")), "instance-id: a1\nlocal-hostname: vm-a1\n");
  EXPECT_EQ(renderMetaData(sampleVM("Z_9-x")), "instance-id: Z_9-x\nlocal-hostname: vm-Z_9-x\n");
}

class CreateCloudInitISOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    dir_ = root_ + "/a1";
    fs::create_directories(dir_);
  }
  std::string seed(const std::string& name) const { return dir_ + "/cloudinit/" + name; }
  domain::VMDir vmDir() const { return domain::VMDir::For(root_, "a1").value(); }

  TempDir tmp_;
  std::string root_;
  std::string dir_;
  LogCapture logs_;
};

TEST_F(CreateCloudInitISOTest, WritesBothFilesAndACidataImage) {
  Result<std::string> iso = CreateCloudInitISO(sampleVM(), vmDir());
  ASSERT_TRUE(iso) << iso.error().message();
  EXPECT_EQ(*iso, dir_ + "/cloudinit.iso");
  EXPECT_EQ(logs_.Lines(), (std::vector<std::string>{"level=INFO msg=\"cloud-init iso created\" "
                                                     "path=" +
                                                     *iso}));

  EXPECT_EQ(ModeOf(dir_ + "/cloudinit"), 0755 & ~CurrentUmask());
  EXPECT_EQ(ModeOf(seed("user-data")), 0644 & ~CurrentUmask());
  EXPECT_EQ(ModeOf(seed("meta-data")), 0644 & ~CurrentUmask());
  const std::string userData = ReadAll(seed("user-data"));
  std::vector<std::string> lines = Lines(userData);
  ASSERT_EQ(lines.size(), 36u);
  const std::string hash = lines[12].substr(std::string("    passwd: ").size());
  EXPECT_TRUE(IsSHA512CryptHash(hash)) << lines[12];
  EXPECT_EQ(userData, renderUserData(sampleVM(), hash));
  EXPECT_EQ(ReadAll(seed("meta-data")), "instance-id: a1\nlocal-hostname: vm-a1\n");

  const std::string info = MustRun({"isoinfo", "-d", "-i", *iso});
  EXPECT_NE(info.find("Volume id: cidata\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Joliet"), std::string::npos) << info;
  EXPECT_NE(info.find("Rock Ridge"), std::string::npos) << info;
  std::vector<std::string> listing = Lines(MustRun({"isoinfo", "-R", "-f", "-i", *iso}));
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(listing, (std::vector<std::string>{"/meta-data", "/user-data"}));
  EXPECT_EQ(MustRun({"isoinfo", "-R", "-x", "/user-data", "-i", *iso}), userData);
  EXPECT_EQ(MustRun({"isoinfo", "-R", "-x", "/meta-data", "-i", *iso}), ReadAll(seed("meta-data")));
}

TEST_F(CreateCloudInitISOTest, RunningTwiceReplacesTheFilesAndTheImage) {
  ASSERT_TRUE(CreateCloudInitISO(sampleVM("a1", "alice"), vmDir()));
  testsupport::WriteFile(seed("meta-data"), "a much longer leftover than the real document\n");
  Result<std::string> iso = CreateCloudInitISO(sampleVM("a1", "bob"), vmDir());
  ASSERT_TRUE(iso) << iso.error().message();
  EXPECT_EQ(Lines(ReadAll(seed("user-data")))[6], "  - name: bob");
  EXPECT_EQ(ReadAll(seed("meta-data")), "instance-id: a1\nlocal-hostname: vm-a1\n");
  const std::string packed = MustRun({"isoinfo", "-R", "-x", "/user-data", "-i", *iso});
  EXPECT_EQ(packed, ReadAll(seed("user-data")));
}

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
    Result<std::string> iso = CreateCloudInitISO(sampleVM("a1", c.login, c.password), vmDir());
    ASSERT_FALSE(iso);
    EXPECT_EQ(iso.error().message(), c.error);
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(CreateCloudInitISOTest, OpensslFailureCreatesNothing) {
  FakeBin bin(tmp_ / "bin");
  bin.Script("openssl", "echo 'openssl: out of entropy'\nexit 1");
  Result<std::string> iso = CreateCloudInitISO(sampleVM(), vmDir());
  ASSERT_FALSE(iso);
  EXPECT_EQ(iso.error().message(), "openssl passwd: exit status 1 (openssl: out of entropy)");
  EXPECT_TRUE(fs::is_empty(dir_));
}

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
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.prepare();
    Result<std::string> iso = CreateCloudInitISO(sampleVM(), vmDir());
    ASSERT_FALSE(iso);
    EXPECT_EQ(iso.error().message(), c.error);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      left.push_back(fs::relative(e.path(), dir_).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
  // user-data was written whole before meta-data failed.
  EXPECT_EQ(Lines(ReadAll(seed("user-data"))).size(), 36u);
}

TEST_F(CreateCloudInitISOTest, GenisoimageFailureKeepsBothSeedFiles) {
  fs::create_directories(dir_ + "/cloudinit.iso");  // cannot be opened as the image
  Result<std::string> iso = CreateCloudInitISO(sampleVM(), vmDir());
  ASSERT_FALSE(iso);
  const std::string& msg = iso.error().message();
  EXPECT_TRUE(msg.starts_with("genisoimage: exit status 21 (")) << msg;
  EXPECT_NE(
      msg.find("Is a directory. Unable to open disc image file '" + dir_ + "/cloudinit.iso'.)"),
      std::string::npos)
      << msg;
  EXPECT_EQ(Lines(ReadAll(seed("user-data"))).size(), 36u);
  EXPECT_EQ(ReadAll(seed("meta-data")), "instance-id: a1\nlocal-hostname: vm-a1\n");
  EXPECT_TRUE(logs_.Lines().empty());
}

}  // namespace
}  // namespace compute::qemu
