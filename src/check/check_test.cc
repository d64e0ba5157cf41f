// The host check: each way a host can fall short, found without changing
// anything and without running anything but the service-manager probe.
#include "check/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "hostsim/sim_env.h"
#include "support/env.h"
#include "support/fake_bin.h"
#include "support/files.h"
#include "support/loopback.h"

namespace compute::check {

// Failures show the line the agent would print.
void PrintTo(const CheckResult& r, std::ostream* os) { *os << FormatCheck(r); }

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TreeSnapshot;
using testsupport::WriteFile;

// The length 8 is explicit because the literal holds NUL bytes, at which a plain C string would
// end. With the 504 zeros the image is 512 bytes long, but checkBaseImage compares only the first
// four.
const std::string kQcow2Head = std::string("QFI\xfb\0\0\0\3", 8) + std::string(504, '\0');

// A host as the checks see it: the six programs (recording stand-ins) alone on
// PATH, systemctl answering through the service-manager stand-in, a fake QEMU,
// a qcow2 base image and a work directory, all in one temp dir. A case then
// spoils one thing.
class Host {
 public:
  Host() : sim_(tmp_ / "systemd"), bin_(tmp_ / "bin"), path_("PATH", tmp_ / "bin") {
    // CheckHost only looks these names up, so a script that exits 0 is enough. The systemctl
    // script is written after this loop so that it is the one that stays if the list also names
    // systemctl.
    for (const base::HostProgram& p : base::kHostPrograms)
      bin_.Script(std::string(p.Name), "exit 0");
    // Absolute: a case may move into the host's directory.
    bin_.Script("systemctl",
                "exec '" + fs::absolute(hostsim::BinDir()).string() + "/systemctl' \"$@\"");
    // checkQemu looks at the file type and the execute permission and does not run the file, so
    // the content does not matter.
    WriteFile(tmp_ / "qemu-system-x86_64", "#!/bin/sh\n");
    // Without an execute bit access(X_OK) fails, even for root, and the qemu line would not be ok.
    fs::permissions(tmp_ / "qemu-system-x86_64", fs::perms::owner_all);
    WriteFile(tmp_ / "base.qcow2", kQcow2Head);
    fs::create_directories(tmp_ / "work/a1");
    WriteFile(tmp_ / "work/vms.yml", "[]\n");
    // A regular file, there for the case in which the KVM path is not a character device; the
    // unspoiled host does not use it.
    WriteFile(tmp_ / "kvm", "");
    // The flag must stand as a whole word: " vmx" is matched with a space before it and a space or
    // the line end after it. The processor line is skipped because it does not start with "flags".
    WriteFile(tmp_ / "cpuinfo", "processor\t: 0\nflags\t\t: fpu vme de pse vmx ssse3\n\n");
    // This path and the work directory must be absolute, or warnIfRelative turns their ok into a
    // warning and healthy() no longer matches.
    cfg.VM.BaseImagePath = tmp_ / "base.qcow2";
    // The root must also be short enough for a UUID's socket path. With a limit of 107 bytes, 36
    // for the UUID and 14 for "/" and "/monitor.sock", it may have at most 57 bytes before
    // checkSocketRoom warns.
    cfg.VM.WorkDirRoot = tmp_ / "work";
    cfg.CPL.SyncIntervalMs = 1000;
    // A character device the test may read and write stands in for KVM.
    paths = HostPaths{.qemuBinary = tmp_ / "qemu-system-x86_64",
                      .kvmDevice = "/dev/null",
                      .cpuInfo = tmp_ / "cpuinfo"};
  }

  // Returns a string, not a path, so a following + appends plain text: h / "bin/" + name is (h /
  // "bin/") + name. The slash at the end of the left part is therefore needed.
  std::string operator/(const std::string& name) const { return tmp_ / name; }
  const testsupport::FakeBin& Bin() const { return bin_; }

  config::Config cfg;
  HostPaths paths;

 private:
  // Must stay the first of these members: the others are built from paths inside it, and as
  // members are destroyed in reverse order it also outlives them.
  TempDir tmp_;
  hostsim::Sim sim_;
  testsupport::FakeBin bin_;
  ScopedEnv path_;
};

// What every check gives on the unspoiled host.
std::vector<CheckResult> healthy(const Host& h) {
  // The entries must be in CheckHost's order, since the vectors are compared element by element.
  // Paths are read from h at the time of the call, so a spoiled host gives its changed paths here.
  // There is no metrics or confinement line, as the default configuration asks for neither.
  std::vector<CheckResult> out;
  for (const base::HostProgram& program : base::kHostPrograms) {
    const std::string_view name = program.Name;
    out.push_back(
        {CheckLevel::kOk, fmt::format("program {}", name), h / "bin/" + std::string(name)});
  }
  out.push_back({CheckLevel::kOk, "qemu", h.paths.qemuBinary});
  out.push_back({CheckLevel::kOk, "base image", h.cfg.VM.BaseImagePath});
  out.push_back({CheckLevel::kOk, "work directory", h.cfg.VM.WorkDirRoot});
  out.push_back({CheckLevel::kOk, "service manager", "systemctl --user show-environment answered"});
  out.push_back({CheckLevel::kOk, "kvm", "/dev/null"});
  return out;
}

TEST(CheckHost, AHealthyHostPassesAndIsLeftAsItWas) {
  Host h;
  // Taken after the host is built and before the checks run, so a difference can only come from
  // the checks.
  const std::vector<std::string> before = TreeSnapshot(h / "work");
  const std::vector<std::string> baseBefore = TreeSnapshot(h / "base.qcow2");
  std::vector<CheckResult> got = CheckHost(h.cfg, h.paths);
  EXPECT_EQ(got, healthy(h));
  EXPECT_TRUE(Passed(got));
  // The probe is the one program run, and nothing in the work directory or
  // of the base image changed.
  EXPECT_EQ(h.Bin().Calls(), std::vector<std::string>{"systemctl --user show-environment"});
  EXPECT_EQ(TreeSnapshot(h / "work"), before);
  EXPECT_EQ(TreeSnapshot(h / "base.qcow2"), baseBefore);
}

TEST(CheckHost, EachShortcomingIsNamedAndOnlyItFails) {
  struct Case {
    std::string name;
    // Runs on a freshly built Host, before the checks; it may change files, the configuration, the
    // paths, the environment or the working directory.
    std::function<void(Host&)> spoil;
    std::string subject;
    CheckLevel level;
    // A part of the text is enough, because most details also hold the temp directory's path,
    // which a case cannot know in advance.
    std::string detail;  // what the detail must hold
  };
  std::vector<Case> cases = {
      {"missing program", [](Host& h) { fs::remove(h / "bin/genisoimage"); }, "program genisoimage",
       CheckLevel::kFail, "not found on PATH"},
      {"program not executable",
       [](Host& h) { fs::permissions(h / "bin/socat", fs::perms::owner_read); }, "program socat",
       CheckLevel::kFail, "not found on PATH"},
      {"qemu missing", [](Host& h) { h.paths.qemuBinary = h / "nope/qemu"; }, "qemu",
       CheckLevel::kFail, "nope/qemu: No such file or directory"},
      {"qemu a directory", [](Host& h) { h.paths.qemuBinary = h / "work"; }, "qemu",
       CheckLevel::kFail, "work: not a regular file"},
      {"base image missing", [](Host& h) { h.cfg.VM.BaseImagePath = h / "none.qcow2"; },
       "base image", CheckLevel::kFail, "none.qcow2: No such file or directory"},
      {"base image raw", [](Host& h) { WriteFile(h / "base.qcow2", std::string(1024, '\0')); },
       "base image", CheckLevel::kFail, "base.qcow2: not a qcow2 image"},
      {"base image too short", [](Host& h) { WriteFile(h / "base.qcow2", "QF"); }, "base image",
       CheckLevel::kFail, "base.qcow2: not a qcow2 image"},
      {"base image a directory", [](Host& h) { h.cfg.VM.BaseImagePath = h / "work"; }, "base image",
       CheckLevel::kFail, "work: not a regular file"},
      {"base image a fifo",
       [](Host& h) {
         // Nobody opens the FIFO for writing, so a blocking open for reading would hang the test.
         // With O_NONBLOCK the open returns at once and the file type check then refuses it. A
         // failed ASSERT here leaves only the lambda.
         ASSERT_EQ(::mkfifo((h / "fifo").c_str(), 0600), 0);
         h.cfg.VM.BaseImagePath = h / "fifo";
       },
       "base image", CheckLevel::kFail, "fifo: not a regular file"},
      {"work dir a file", [](Host& h) { h.cfg.VM.WorkDirRoot = h / "base.qcow2"; },
       "work directory", CheckLevel::kFail, "base.qcow2: not a directory"},
      {"work dir under a file", [](Host& h) { h.cfg.VM.WorkDirRoot = h / "base.qcow2/work"; },
       "work directory", CheckLevel::kFail, "Not a directory"},
      {"work dir missing under a writable one",
       [](Host& h) { h.cfg.VM.WorkDirRoot = h / "work/new/deeper"; }, "work directory",
       CheckLevel::kOk, "new/deeper (missing; the agent makes it under "},
      {"manager unreachable", [](Host&) { ::setenv("FAKE_SYSTEMD_NO_BUS", "1", 1); },
       "service manager", CheckLevel::kFail,
       "systemctl --user: exit status 1 (Failed to connect to bus: No medium found)"},
      {"no kvm", [](Host& h) { h.paths.kvmDevice = h / "dev/kvm"; }, "kvm", CheckLevel::kFail,
       "dev/kvm: No such file or directory (no VM can start with vm.accelerator kvm; tcg "
       "emulates instead)"},
      {"kvm not a device", [](Host& h) { h.paths.kvmDevice = h / "kvm"; }, "kvm", CheckLevel::kFail,
       "kvm: not a character device"},
      // A paravirtual KVM: the device opens, but the CPU cannot run guests.
      {"no virtualisation flag",
       [](Host& h) { WriteFile(h / "cpuinfo", "flags\t\t: fpu vmxx svm_lock hypervisor\n"); },
       "kvm", CheckLevel::kFail, "/dev/null: the CPU has no vmx or svm flag in "},
      {"amd virtualisation", [](Host& h) { WriteFile(h / "cpuinfo", "flags\t: fpu svm\n"); }, "kvm",
       CheckLevel::kOk, "/dev/null"},
      {"emulated",
       [](Host& h) {
         // The device path is made to point at nothing as well, so an ok shows that tcg returns
         // before the device is looked at.
         h.cfg.VM.Accelerator = "tcg";
         h.paths.kvmDevice = h / "dev/kvm";
       },
       "kvm", CheckLevel::kOk, "not used (vm.accelerator: tcg)"},
      {"relative base image",
       [](Host& h) {
         // The relative name must resolve to the real image: warnIfRelative changes only a passed
         // check, so a missing file would stay a failure.
         fs::current_path(h / "");
         h.cfg.VM.BaseImagePath = "base.qcow2";
       },
       "base image", CheckLevel::kWarn,
       "base.qcow2 (relative: resolved against the agent's working directory)"},
      {"relative work directory",
       [](Host& h) {
         fs::current_path(h / "");
         h.cfg.VM.WorkDirRoot = "work";
       },
       "work directory", CheckLevel::kWarn,
       "work (relative: resolved against the agent's working directory)"},
      {"work directory too long for any socket",
       [](Host& h) { h.cfg.VM.WorkDirRoot = h / "work/" + std::string(100, 'w'); },
       "work directory", CheckLevel::kFail, "too long: a VM's socket path there is at least "},
      {"work directory too long for UUIDs",
       [](Host& h) {
         // Room for owner IDs of 10 characters: the root plus "/" and "/monitor.sock".
         const std::string base = h / "work/";
         // The root comes to 107 - 10 - 14 = 83 bytes. A UUID's socket path is then 83 + 14 + 36 =
         // 133 bytes, 26 over the limit, and checkSocketRoom reports 36 - 26 = 10 characters. The
         // sum is unsigned, so base must not be longer than 83 bytes.
         h.cfg.VM.WorkDirRoot = base + std::string(107 - 10 - 14 - base.size(), 'w');
         fs::create_directories(h.cfg.VM.WorkDirRoot);
       },
       "work directory", CheckLevel::kWarn, "long: owner IDs of more than 10 characters"},
  };
  // Permission bits hold back every account but root.
  if (::geteuid() != 0) {
    // A character device that an ordinary account cannot open, so the check gets past the file
    // type and fails at the open.
    cases.push_back({"kvm not openable", [](Host& h) { h.paths.kvmDevice = "/dev/mem"; }, "kvm",
                     CheckLevel::kFail, "/dev/mem: Permission denied (no VM can start"});
    cases.push_back({"work dir read-only",
                     [](Host& h) {
                       // Only the write bit goes. Read and execute stay so that TreeSnapshot can
                       // still walk the directory.
                       fs::permissions(h / "work", fs::perms::owner_read | fs::perms::owner_exec);
                     },
                     "work directory", CheckLevel::kFail, "work: Permission denied"});
    cases.push_back({"base image unreadable",
                     [](Host& h) { fs::permissions(h / "base.qcow2", fs::perms::none); },
                     "base image", CheckLevel::kFail, "base.qcow2: Permission denied"});
  }
  // Cases with relative paths move into their host's directory.
  const fs::path cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One case sets this variable with a plain setenv; clearing it anew for each case keeps that
    // from reaching the next one.
    ScopedEnv bus("FAKE_SYSTEMD_NO_BUS", std::nullopt);
    Host h;
    c.spoil(h);
    // Taken after the spoiling, so that only what CheckHost itself changes would show.
    const std::vector<std::string> before = TreeSnapshot(h / "work");
    std::vector<CheckResult> got = CheckHost(h.cfg, h.paths);
    // Built after the spoiling too. The entry of the spoiled subject may be wrong here, but the
    // loop below does not compare it.
    std::vector<CheckResult> want = healthy(h);
    // Must stop the test on a mismatch, since want is indexed with got's positions below.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].subject == c.subject) {
        EXPECT_EQ(got[i].level, c.level) << FormatCheck(got[i]);
        EXPECT_NE(got[i].detail.find(c.detail), std::string::npos) << FormatCheck(got[i]);
      } else {
        EXPECT_EQ(got[i], want[i]);  // the other checks are untouched by this shortcoming
      }
    }
    // A case that only warns must still pass as a whole.
    EXPECT_EQ(Passed(got), c.level != CheckLevel::kFail);
    EXPECT_EQ(TreeSnapshot(h / "work"), before);
    // The case with a missing work directory names a path under work/new: the check may say that
    // the agent would make it, but must not make it.
    EXPECT_FALSE(fs::exists(h / "work/new"));
    // Undoes the read-only case before h goes out of scope: without write permission an ordinary
    // account cannot delete the directory's entries.
    fs::permissions(h / "work", fs::perms::owner_all);
    // Back to the start before the next Host is built, whose constructor resolves
    // hostsim::BinDir() against the working directory.
    fs::current_path(cwd);
  }
}

// Only a confined configuration gets the line; it fails where the kernel
// keeps user namespaces from the account.
TEST(CheckHost, ConfinementNeedsUserNamespacesForTheAccount) {
  // checkConfinement skips the two switches for unprivileged users when the effective user is
  // root, so those cases expect ok there.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    // Each pair is a file name and its text. A setting left out has no file, which kernelSetting
    // reports as nullopt and the check takes as no obstacle; the line feed in a value is trimmed
    // before parsing.
    std::vector<std::pair<std::string, std::string>> settings;  // under procSys
    CheckLevel level;
    std::string detail;
  };
  const std::string ok = "strict: each VM in user and mount namespaces of its own";
  const std::string noStart = " (no VM can start with vm.confinement strict)";
  const std::vector<Case> cases = {
      {"no switches", {}, CheckLevel::kOk, ok},
      {"all open",
       {{"user/max_user_namespaces", "63413\n"},
        {"kernel/unprivileged_userns_clone", "1\n"},
        {"kernel/apparmor_restrict_unprivileged_userns", "0\n"}},
       CheckLevel::kOk,
       ok},
      {"none at all",
       {{"user/max_user_namespaces", "0\n"}},
       CheckLevel::kFail,
       "user namespaces are off: user.max_user_namespaces is 0" + noStart},
      {"root only",
       {{"user/max_user_namespaces", "63413\n"}, {"kernel/unprivileged_userns_clone", "0\n"}},
       root ? CheckLevel::kOk : CheckLevel::kFail,
       root ? ok
            : "user namespaces are closed to this account: kernel.unprivileged_userns_clone is 0" +
                  noStart},
      {"apparmor",
       {{"kernel/apparmor_restrict_unprivileged_userns", "1\n"}},
       root ? CheckLevel::kOk : CheckLevel::kFail,
       root ? ok
            : "user namespaces are closed to this account: "
              "kernel.apparmor_restrict_unprivileged_userns is 1" +
                  noStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    // Keeps the real kernel settings of the machine running the test out of the result.
    h.paths.procSys = h / "sys";
    for (const auto& [name, value] : c.settings) {
      fs::create_directories(fs::path(h / "sys/" + name).parent_path());
      WriteFile(h / "sys/" + name, value);
    }
    // The same settings are first checked without confinement: even those that forbid namespaces
    // must then add no line and fail nothing.
    EXPECT_EQ(CheckHost(h.cfg, h.paths), healthy(h)) << "without the key";
    h.cfg.VM.Confinement = "strict";
    std::vector<CheckResult> want = healthy(h);
    // Appended at the end because the confinement check runs last, after kvm.
    want.push_back({c.level, "confinement", c.detail});
    EXPECT_EQ(CheckHost(h.cfg, h.paths), want);
  }
}

TEST(CheckHost, AMetricsAddressIsTriedByABind) {
  Host h;
  // Port 0 lets the kernel pick a free port, so this bind cannot meet one in use.
  h.cfg.Metrics.Listen = "127.0.0.1:0";
  std::vector<CheckResult> want = healthy(h);
  // The metrics line stands between the service manager and kvm, so it goes before the last
  // element. The same place is read below as got.size() - 2.
  want.insert(want.end() - 1, {CheckLevel::kOk, "metrics", "127.0.0.1:0"});
  EXPECT_EQ(CheckHost(h.cfg, h.paths), want);

  // Holds its port until the test ends, so the bind tried by the check finds it in use.
  testsupport::LoopbackListener taken;
  const std::string at = "127.0.0.1:" + std::to_string(taken.port());
  h.cfg.Metrics.Listen = at;
  std::vector<CheckResult> got = CheckHost(h.cfg, h.paths);
  ASSERT_EQ(got.size(), want.size());
  // In use: the running agent itself holds it, or another process would
  // fail the agent's start. A warning either way.
  EXPECT_EQ(got[got.size() - 2],
            (CheckResult{CheckLevel::kWarn, "metrics",
                         "listen on " + at +
                             ": bind: Address already in use (by the running agent, or by another "
                             "process, which would fail the agent's start)"}));
  EXPECT_TRUE(Passed(got));
  // An address of no interface of this host can never be served.
  h.cfg.Metrics.Listen = "192.0.2.1:9101";
  // The bind now fails with an error other than EADDRINUSE, the only one that checkMetrics softens
  // to a warning.
  got = CheckHost(h.cfg, h.paths);
  EXPECT_EQ(got[got.size() - 2],
            (CheckResult{CheckLevel::kFail, "metrics",
                         "listen on 192.0.2.1:9101: bind: Cannot assign requested address"}));
  EXPECT_FALSE(Passed(got));
}

TEST(CheckHost, ValuesThatCouldForgeLinesAreQuoted) {
  // Unquoted, the line feed would start a second line that looks like a check result of its own.
  EXPECT_EQ(FormatCheck({CheckLevel::kOk, "config", "/etc/c.yaml\nFAIL fake: x"}),
            "ok   config: \"/etc/c.yaml\\nFAIL fake: x\"");
  EXPECT_EQ(FormatCheck({CheckLevel::kFail, "base image", "/b\x1b[2J: missing"}),
            "FAIL base image: \"/b\\x1b[2J: missing\"");
  // The byte 0xff cannot occur in valid UTF-8, so the text is quoted although it holds no control
  // character.
  EXPECT_EQ(FormatCheck({CheckLevel::kOk, "base image", "/b\xff"}), "ok   base image: \"/b\\xff\"");
  // Spaces and valid multi-byte characters stay as they are. FormatCheck compares bytes as
  // unsigned char; as a signed char 0xc3 would be negative and count as a control character.
  EXPECT_EQ(FormatCheck({CheckLevel::kOk, "base image", "/b c/d\xc3\xa9"}),
            "ok   base image: /b c/d\xc3\xa9");
}

TEST(CheckHost, LinesHaveOneStableShape) {
  // The level is padded to five columns, so "ok" gets three spaces and "warn" and "FAIL" one, and
  // the subjects line up.
  EXPECT_EQ(FormatCheck({CheckLevel::kOk, "program systemd-run", "/usr/bin/systemd-run"}),
            "ok   program systemd-run: /usr/bin/systemd-run");
  EXPECT_EQ(FormatCheck({CheckLevel::kWarn, "kvm", "/dev/kvm: No such file or directory"}),
            "warn kvm: /dev/kvm: No such file or directory");
  EXPECT_EQ(FormatCheck({CheckLevel::kFail, "kvm", "/dev/kvm: Permission denied"}),
            "FAIL kvm: /dev/kvm: Permission denied");
  EXPECT_EQ(FormatCheck({CheckLevel::kFail, "base image", "b: not a qcow2 image"}),
            "FAIL base image: b: not a qcow2 image");
  // A warning alone does not spoil the result, while one failure among passed checks does.
  EXPECT_TRUE(Passed({{CheckLevel::kOk, "a", ""}, {CheckLevel::kWarn, "b", ""}}));
  EXPECT_FALSE(Passed({{CheckLevel::kOk, "a", ""}, {CheckLevel::kFail, "b", ""}}));
}

TEST(UserRuntimeDir, IsTheAccountsOwnDirectoryOnly) {
  TempDir tmp;
  // Directories made by the test belong to the effective user, which is the owner that
  // UserRuntimeDir compares with uid.
  const uid_t me = ::geteuid();
  fs::create_directories(tmp / std::to_string(me));
  EXPECT_EQ(UserRuntimeDir(tmp.path(), me), tmp / std::to_string(me));
  // Missing, a file, or a link to a directory of ours.
  EXPECT_EQ(UserRuntimeDir(tmp.path(), me + 1), std::nullopt);
  WriteFile(tmp / std::to_string(me + 2), "");
  EXPECT_EQ(UserRuntimeDir(tmp.path(), me + 2), std::nullopt);
  // lstat reports the link itself and not the directory behind it, so the file type test refuses
  // it.
  fs::create_directory_symlink(tmp / std::to_string(me), tmp / std::to_string(me + 3));
  EXPECT_EQ(UserRuntimeDir(tmp.path(), me + 3), std::nullopt);
  // Another account's directory.
  if (me == 0) {
    // Its name and type are right, so only the owner test can refuse it. Giving a directory to
    // another user needs root, hence the condition.
    fs::create_directories(tmp / "4242");
    ASSERT_EQ(::chown((tmp / "4242").c_str(), 4343, 4343), 0);
    EXPECT_EQ(UserRuntimeDir(tmp.path(), 4242), std::nullopt);
  }
}

}  // namespace
}  // namespace compute::check
