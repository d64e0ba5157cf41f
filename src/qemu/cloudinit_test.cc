/*
 * Tests the way from a login and a password to the two cloud-init seed documents. CheckLogin and
 * CheckPassword judge the raw values, HashPassword has openssl turn an accepted password into a
 * SHA-512-crypt hash, and the renderers place login and hash into text. The hashing tests run a
 * scripted openssl that records its input, so they show both what reaches the program and how its
 * answer is judged. Error messages and documents are compared whole, so a change of wording in the
 * code has to be made here as well.
 */
#include "qemu/cloudinit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qemu/internal.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/sample_vm.h"

namespace compute::qemu {
namespace {

using namespace std::string_literals;
using testsupport::FakeBin;
using testsupport::Lines;
using testsupport::ReadAll;
using testsupport::SampleVM;
using testsupport::TempDir;

// The tail of each login error, after the quoted login. It is a string_view, so the cases below
// convert it to std::string before joining it with +.
constexpr std::string_view kLoginRule =
    ": a user name is 1 to 32 ASCII letters, digits, '.', '_' or '-', not starting with '-'";
// A real `openssl passwd -6` output.
constexpr std::string_view kHash =
    "$6$Yi6sVJ6ZUUdQjwIb$tvmW3ynr4v4YSdiRdlVfr8XAn.hpCPgg4ykzCGXpx5rpN3dkZuXEMsOBSTOPbuHOaFkaFYMvMC"
    "FHy9HYrUoy0/";

TEST(CheckLogin, AcceptsOnlyConservativeUserNames) {
  struct Case {
    std::string login = {};
    bool ok = false;
  };
  // The length limit is tested from both sides, 32 accepted and 33 refused, and '-' is refused
  // only in front: "x-" passes, "-x" does not. The s suffix on "a\0b" keeps the NUL in the string;
  // without it the literal would end there and become the valid login "a".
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
  // The second login holds a real line feed, which the message shows as a backslash and an n, so
  // the error stays on one line whatever was entered.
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
  // A line feed is refused even at the very end, because HashPassword adds its own to end the
  // line; a carriage return, spaces and non-ASCII bytes are ordinary password content.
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
  // The 86 characters after the last '$'. The cases join them to other prefixes, so that each one
  // breaks a single part of the format.
  const std::string sum = hash.substr(hash.rfind('$') + 1);
  struct Case {
    std::string text = {};
    bool ok = false;
  };
  // The salt may have 1 to 16 characters, so "a" passes while an empty one and one of 17 fail. The
  // rounds part may be left out, but when present it needs digits alone after the '='. Text around
  // the hash, even one space, is refused here; trimming is left to HashPassword.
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

class HashWithFakeOpenssl : public ::testing::Test {
 protected:
  // The stand-in keeps its standard input and answers with output and status.
  void install(const std::string& output, int status) {
    // The script reads its whole input before it answers. The output stands inside single quotes
    // in the shell, so it must not contain one itself; line feeds pass through, and '%s' keeps
    // printf from interpreting percent signs or backslashes.
    bin_.Script("openssl", "cat > '" + tmp_ / "stdin" + "'\nprintf '%s' '" + output + "'\nexit " +
                               std::to_string(status));
  }
  // Declared before bin_, whose initializer uses it: members are built in order of declaration and
  // destroyed in reverse.
  TempDir tmp_;
  FakeBin bin_{tmp_ / "bin"};
};

TEST_F(HashWithFakeOpenssl, PasswordGoesOnStandardInputNeverOnTheCommandLine) {
  install(std::string(kHash) + "\n", 0);
  Result<std::string> hash = HashPassword("s3cret pass");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, kHash);
  // Comparing the full list proves that there was one call and that the password was not among its
  // arguments.
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{"openssl passwd -6 -stdin"}));
  // The added line feed ends the one line that openssl reads; the space inside the password
  // arrives as it was given.
  EXPECT_EQ(ReadAll(tmp_ / "stdin"), "s3cret pass\n");
}

TEST_F(HashWithFakeOpenssl, RefusedPasswordsNeverReachOpenssl) {
  // This openssl would succeed, so a password that slipped past the check would give a hash and
  // fail the test.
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
    Result<std::string> hash = HashPassword(c.password);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message(), c.error);
  }
  // Asked once after the loop, this covers the three refused passwords together.
  EXPECT_TRUE(bin_.Calls().empty());
}

TEST_F(HashWithFakeOpenssl, OutputOtherThanOneHashIsRefused) {
  const std::string hash(kHash);
  struct Case {
    std::string output = {};
    bool ok = false;
  };
  // Exit status is 0 throughout, so the output alone decides. White space around a hash is
  // trimmed, which makes the last case good, but the line feed between two hashes is inside the
  // text and survives trimming.
  const Case cases[] = {
      // What openssl prints for an empty line, then for two lines.
      {"<NULL>\n", false},     {hash + "\n" + hash + "\n", false}, {"", false},
      {"Password: \n", false}, {"  " + hash + "\n\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    install(c.output, 0);
    Result<std::string> got = HashPassword("secret");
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
  // A non-zero status is reported as such, with the trimmed output in parentheses, and not as
  // output that is no hash.
  install("\n  passwd: bad things \n", 1);
  Result<std::string> hash = HashPassword("secret");
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().message(), "openssl passwd: exit status 1 (passwd: bad things)");
}

TEST(RenderUserData, FillsTheThirtySixLines) {
  const std::string doc = renderUserData(SampleVM("a1", "alice"), kHash);
  // Adjacent literals are joined before + applies, so this is one long text, the hash, and a
  // second long text. Indentation and blank lines are part of the comparison.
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
    // "$6$s$h" would not pass IsSHA512CryptHash; the renderer copies it all the same, as it relies
    // on values checked earlier.
    std::vector<std::string> lines = Lines(renderUserData(SampleVM(c.owner, c.login), "$6$s$h"));
    ASSERT_EQ(lines.size(), 36u);
    // Indexes count from 0 and include blank lines, so lines[12] is the thirteenth line. A line
    // added to the template shifts those after it.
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
  // The instance id is the bare owner, while the host name carries the "vm-" prefix.
  EXPECT_EQ(renderMetaData(SampleVM("a1")), "instance-id: a1\nlocal-hostname: vm-a1\n");
  EXPECT_EQ(renderMetaData(SampleVM("Z_9-x")), "instance-id: Z_9-x\nlocal-hostname: vm-Z_9-x\n");
}

}  // namespace
}  // namespace compute::qemu
