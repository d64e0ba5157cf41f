/*
 * Turns a VM's login, password and owner ID into a cloud-init seed image. CreateCloudInitISO
 * drives the work: it checks the login, has openssl hash the password, renders both documents in
 * memory, and only then touches the disk, where it makes the directory, tightens modes, writes the
 * documents and runs genisoimage. Login and hash are pasted into YAML without escaping, so
 * CheckLogin and IsSHA512CryptHash must pass before anything is rendered. No state is shared
 * between calls apart from the files themselves.
 */
#include "qemu/cloudinit.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/subprocess.h"
#include "qemu/internal.h"

namespace compute::qemu {
namespace {

// Written out instead of using std::isalnum, whose answer depends on the locale and which is
// undefined for negative char values.
bool isASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The crypt(3) alphabet of salts and hashes.
bool isCryptChar(char c) { return isASCIIAlnum(c) || c == '.' || c == '/'; }

// True for an empty text, so the caller checks the lengths itself.
bool allCryptChars(std::string_view text) {
  for (char c : text) {
    if (!isCryptChar(c)) return false;
  }
  return true;
}

// The text starts right after the opening parenthesis because cloud-init expects "#cloud-config"
// on the first line. fmt reads braces as fields, so a literal brace added here has to be doubled.
constexpr std::string_view kUserDataTemplate =
    R"(#cloud-config
hostname: vm-{owner}
fqdn: vm-{owner}.local
manage_etc_hosts: true

users:
  - name: {login}
    gecos: {login}
    groups: [adm, sudo]
    sudo: "ALL=(ALL) NOPASSWD:ALL"
    shell: /bin/bash
    lock_passwd: false
    passwd: {hash}

ssh_pwauth: true
disable_root: true

package_update: true
packages:
  - openssh-server

write_files:
  - path: /etc/ssh/sshd_config.d/99-cloud-init-pw.conf
    owner: root:root
    permissions: '0644'
    content: |
      PasswordAuthentication yes
      KbdInteractiveAuthentication yes
      ChallengeResponseAuthentication no
      UsePAM yes

runcmd:
  - [ systemctl, enable, ssh ]
  - [ systemctl, start, ssh ]
  - [ systemctl, restart, ssh ]
final_message: "Cloud-init done. User {login} is ready with password login."
)";

// cloud-init runs its per-instance steps again when the instance-id changes. As the ID is the
// owner's, a seed made again for the same owner keeps the same instance.
constexpr std::string_view kMetaDataTemplate =
    R"(instance-id: {owner}
local-hostname: vm-{owner}
)";

}  // namespace

Result<> CheckLogin(std::string_view login) {
  // The empty check comes first because front() on an empty view is undefined.
  bool ok = !login.empty() && login.size() <= kMaxLoginLength && login.front() != '-';
  for (char c : login) {
    // Stops at the first bad character; otherwise a good one after it would set ok back to true.
    if (!ok) break;
    ok = isASCIIAlnum(c) || c == '.' || c == '_' || c == '-';
  }
  if (ok) return {};
  return Fail(
      "invalid login {}: a user name is 1 to {} ASCII letters, digits, '.', '_' or '-', not "
      "starting with '-'",
      base::Quote(login), kMaxLoginLength);
}

Result<> CheckPassword(std::string_view password) {
  if (password.empty()) return Fail("invalid password: it is empty");
  // openssl would take "a\nb" as two passwords and print two hashes.
  if (password.find('\n') != std::string_view::npos) {
    return Fail("invalid password: it holds a line feed");
  }
  if (password.find('\0') != std::string_view::npos) {
    return Fail("invalid password: it holds a NUL byte");
  }
  return {};
}

bool IsSHA512CryptHash(std::string_view hash) {
  constexpr std::string_view kPrefix = "$6$";
  if (!hash.starts_with(kPrefix)) return false;
  std::string_view rest = hash.substr(kPrefix.size());
  // An explicit round count may precede the salt.
  if (rest.starts_with("rounds=")) {
    // For "rounds=5000$ab$..." end is 11, digits is "5000", and removing 12 characters leaves
    // "ab$...". Without a '$' digits stays empty and the next line returns, so end + 1 is never
    // computed from npos.
    size_t end = rest.find('$');
    std::string_view digits = rest.substr(7, end == std::string_view::npos ? 0 : end - 7);
    if (digits.empty() || digits.size() > 9) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    rest.remove_prefix(end + 1);
  }
  size_t dollar = rest.find('$');
  if (dollar == std::string_view::npos) return false;
  std::string_view salt = rest.substr(0, dollar);
  std::string_view sum = rest.substr(dollar + 1);
  // A SHA-512 sum has 512 bits, and at 6 bits a character that takes 86 characters. A further '$'
  // or a second line in sum fails the alphabet check.
  return !salt.empty() && salt.size() <= 16 && allCryptChars(salt) && sum.size() == 86 &&
         allCryptChars(sum);
}

Result<std::string> HashPassword(const std::string& password) {
  // openssl reads one password per line and turns an empty line into the text
  // "<NULL>": such a password never reaches it.
  if (Result<> ok = CheckPassword(password); !ok) return std::unexpected(ok.error());
  // The password goes through standard input, since arguments can show up in process listings.
  const std::vector<std::string> argv = {"openssl", "passwd", "-6", "-stdin"};
  base::RunResult run = base::RunProgram(argv, password + "\n");
  if (run.error) return base::ChildError("openssl passwd", run);
  // openssl ends its output with a line break, which would make the sum 87 characters long and
  // fail the check.
  std::string hash(base::TrimSpace(run.output));
  // Only a hash may be pasted into the user-data document.
  if (!IsSHA512CryptHash(hash)) return Fail("openssl passwd: output is not one SHA-512-crypt hash");
  return hash;
}

// fmt::runtime puts off the format check to run time: a field in the template without a matching
// fmt::arg throws when the document is rendered, not when the code is built.
std::string renderUserData(const domain::ComputeVM& vm, std::string_view hashedPassword) {
  return fmt::format(fmt::runtime(kUserDataTemplate), fmt::arg("owner", vm.OwnerID),
                     fmt::arg("login", vm.Spec.Login), fmt::arg("hash", hashedPassword));
}

std::string renderMetaData(const domain::ComputeVM& vm) {
  return fmt::format(fmt::runtime(kMetaDataTemplate), fmt::arg("owner", vm.OwnerID));
}

namespace {

// Sets path's mode to mode unless it has it; true when it changed. A missing
// path is left missing.
Result<bool> tighten(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return SysError(errno, "stat {}", path);
  }
  // A link is not followed: nothing of the seed is one.
  if (S_ISLNK(st.st_mode) || (st.st_mode & 07777) == mode) return false;
  // chmod follows links, so the link check has to come before it.
  if (::chmod(path.c_str(), mode) != 0) return SysError(errno, "chmod {}", path);
  return true;
}

}  // namespace

Result<bool> MakeSeedPrivate(const domain::VMDir& dir) {
  bool changed = false;
  // Goes from the outside in and stops at the first failure; modes already changed by then stay
  // changed.
  for (auto [path, mode] :
       {std::pair{dir.Path(), kPrivateDirMode}, std::pair{dir.SeedDir(), kPrivateDirMode},
        std::pair{dir.UserData(), kPrivateFileMode}, std::pair{dir.MetaData(), kPrivateFileMode}}) {
    Result<bool> done = tighten(path, mode);
    if (!done) return std::unexpected(done.error());
    changed = changed || *done;
  }
  return changed;
}

Result<std::string> CreateCloudInitISO(const domain::ComputeVM& vm, const domain::VMDir& dir) {
  // Both refusals happen before the first directory is made, so a bad login or password leaves the
  // disk as it was.
  if (Result<> ok = CheckLogin(vm.Spec.Login); !ok) return std::unexpected(ok.error());
  Result<std::string> hash = HashPassword(vm.Spec.Password);
  if (!hash) return std::unexpected(hash.error());
  const std::string userData = renderUserData(vm, *hash);
  const std::string metaData = renderMetaData(vm);

  if (Result<> made = base::MkdirAll(dir.SeedDir(), kPrivateDirMode); !made) {
    return Wrap(made.error(), "mkdir cloudinit");
  }
  // Before the documents are written: a file truncated in place keeps its
  // mode, and an earlier version made them readable by all.
  if (Result<bool> ok = MakeSeedPrivate(dir); !ok) return Wrap(ok.error(), "mkdir cloudinit");
  const std::string userDataPath = dir.UserData();
  const std::string metaDataPath = dir.MetaData();
  if (Result<> w = base::WriteFile(userDataPath, userData, kPrivateFileMode); !w) {
    return Wrap(w.error(), "write user-data");
  }
  if (Result<> w = base::WriteFile(metaDataPath, metaData, kPrivateFileMode); !w) {
    return Wrap(w.error(), "write meta-data");
  }

  // "cidata" is the volume label by which cloud-init's NoCloud source finds the seed. Joliet and
  // Rock Ridge keep the names "user-data" and "meta-data", which plain ISO 9660 would alter.
  const std::string iso = dir.SeedImage();
  const std::vector<std::string> argv = {"genisoimage", "-output",    iso,
                                         "-volid",      "cidata",     "-joliet",
                                         "-rock",       userDataPath, metaDataPath};
  base::RunResult run = base::RunProgram(argv);
  if (run.error) return base::ChildError("genisoimage", run);
  base::LogInfo("cloud-init iso created", {{"path", iso}});
  return iso;
}

}  // namespace compute::qemu
