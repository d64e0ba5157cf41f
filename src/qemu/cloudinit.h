// The cloud-init seed image: user-data and meta-data for one VM, packed into
// an ISO 9660 image labelled "cidata" beside its disk.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/records.h"
#include "domain/vm_dir.h"

namespace compute::qemu {

// Longest login accepted as a user name.
inline constexpr size_t kMaxLoginLength = 32;

// Success when login can stand unquoted as a user name in the user-data
// document: 1 to 32 ASCII letters, digits, '.', '_' or '-', not starting with
// '-'. Anything else could change the document's structure, which the guest
// runs as root.
Result<> CheckLogin(std::string_view login);

// Success when password can be handed to openssl as one line: not empty, no
// line feed, no NUL. The error never holds the password.
Result<> CheckPassword(std::string_view password);

// The SHA-512-crypt hash of password ("$6$salt$hash"), from `openssl passwd -6`
// reading the password on its standard input. Fails with CheckPassword's error
// before openssl runs, when openssl fails, or when its output is not one such
// hash; no error holds the password or the hash.
Result<std::string> HashPassword(const std::string& password);

// The modes that keep a VM's seed to the account (the user-data holds the
// password hash; QEMU and genisoimage run as the same account).
inline constexpr mode_t kPrivateDirMode = 0700;   // the VM directory, its seed directory
inline constexpr mode_t kPrivateFileMode = 0600;  // user-data, meta-data

// Gives the VM directory, its seed directory and the seed documents the
// private modes where they exist with others (a VM made by an earlier
// version). True when a mode changed. Fails naming the first entry that could
// not be changed.
Result<bool> MakeSeedPrivate(const domain::VMDir& dir);

// Writes vm's user-data and meta-data into dir's seed directory and packs them
// into dir's seed image; returns the image path. The caller has made the VM
// directory. The seed directory and documents get the private modes, also
// where they exist with others. Fails with CheckLogin's error or the hash error (nothing
// written), or when a file cannot be written or genisoimage fails (what was
// written stays).
Result<std::string> CreateCloudInitISO(const domain::ComputeVM& vm, const domain::VMDir& dir);

// Whether hash has the form of one SHA-512-crypt hash.
bool IsSHA512CryptHash(std::string_view hash);

}  // namespace compute::qemu
