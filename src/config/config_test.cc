/*
 * Feeds YAML texts to Parse and files to Load, and checks the values, the accessors' answers and
 * the wording of the errors. The table-driven tests put a fragment into an otherwise valid text,
 * run it, and compare under a SCOPED_TRACE that names the failing case. Parse tests stay in
 * memory, while the Load tests write real files below a directory named after the process id. They
 * share that directory's name and remove it at their end, so within one process they have to run
 * one after another. Error wording is part of what is checked, so a reworded message needs its
 * expectation changed here too.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace compute::config {
namespace {

// The Load tests write this text to disk as well. It ends in a line break, which matters where a
// test appends to it: whatever follows starts a new line of YAML.
constexpr std::string_view kValid =
    "vm:\n  baseImagePath: /img/base.qcow2\n  workDirRoot: /var/lib/compute\n"
    "cpl:\n  serviceUrl: http://127.0.0.1:8080\n  syncIntervalMs: 1500\n  serviceToken: s3cret\n";

// Compares the whole Config rather than single fields, so it also fails when a key that is absent
// from the text leaves something behind.
TEST(Parse, ReadsEveryField) {
  Result<Config> cfg = Parse(kValid);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The defaulted operator== covers the optionals, Metrics and Source too. An absent key must
  // therefore stay an empty optional: storing 3000 in StartTimeoutMs while parsing would break
  // this, although StartTimeout() would answer the same.
  EXPECT_EQ(*cfg,
            (Config{.VM = {.BaseImagePath = "/img/base.qcow2", .WorkDirRoot = "/var/lib/compute"},
                    .CPL = {.ServiceURL = "http://127.0.0.1:8080",
                            .SyncIntervalMs = 1500,
                            .ServiceToken = "s3cret"}}));
  // The accessor returns nanoseconds and chrono compares across units, so 1500 ms matches a count
  // of 1,500,000,000.
  EXPECT_EQ(cfg->SyncInterval(), std::chrono::milliseconds(1500));
}

// An absent key, a null and an empty list all end as an empty vector, so code that reads DiskRoots
// can't tell them apart and has just one "no restriction" state to handle.
TEST(Parse, DiskRootsAreAnOptionalListOfDirectories) {
  // The range is a braced list, which needs one common element type; that is why the empty cases
  // spell out the vector type too. Each fragment starts with a comma because it lands right behind
  // workDirRoot.
  for (auto [keys, want] : {std::pair{"", std::vector<std::string>{}},
                            std::pair{", diskRoots: ~", std::vector<std::string>{}},
                            std::pair{", diskRoots: []", std::vector<std::string>{}},
                            std::pair{", diskRoots: [/srv/disks, '/dev/mapper']",
                                      std::vector<std::string>{"/srv/disks", "/dev/mapper"}}}) {
    // Doubled braces are literal ones to fmt. With ", diskRoots: []" the first line becomes "vm:
    // {baseImagePath: b, workDirRoot: w, diskRoots: []}".
    Result<Config> cfg = Parse(fmt::format(
        "vm: {{baseImagePath: b, workDirRoot: w{}}}\ncpl: {{syncIntervalMs: 5}}\n", keys));
    ASSERT_TRUE(cfg) << keys << ": " << cfg.error().message();
    EXPECT_EQ(cfg->VM.DiskRoots, want) << keys;
  }
}

// Shows what the reader tolerates: unknown keys at any of the depths tried here, nulls and empty
// texts for optional keys, and anything behind the first document.
TEST(Parse, AcceptsExtraKeysEmptyOptionalsAndOnlyTheFirstDocument) {
  struct Case {
    std::string_view text;
    Config want;
  };
  // The outcome when a text adds nothing that is kept. Cases that do change a value reuse its VM
  // part and state their own CPL part.
  const Config base{.VM = {.BaseImagePath = "b", .WorkDirRoot = "w"}, .CPL = {.SyncIntervalMs = 5}};
  // The text after "---" is broken YAML, so that case loads only if parsing ends with the first
  // document. An unquoted 8080 is kept as the text "8080" because the field is a text.
  // 9223372036854 is the largest interval allowed: times 1,000,000 it gives 9223372036854000000
  // ns, which still fits below INT64_MAX, while one millisecond more would not.
  const Case cases[] = {
      {"vm: {baseImagePath: b, workDirRoot: w, extra: [1, {x: y}]}\ncpl: {syncIntervalMs: 5}\n"
       "other: {deep: {list: [1]}}\n",
       base},
      {"vm: {baseImagePath: b, workDirRoot: w}\ncpl: {syncIntervalMs: 5, serviceUrl: ~, "
       "serviceToken: ''}\n",
       base},
      {"vm: {baseImagePath: b, workDirRoot: w}\ncpl: {syncIntervalMs: 5}\n---\ncpl: [broken\n",
       base},
      {"vm: {baseImagePath: b, workDirRoot: w}\ncpl: {syncIntervalMs: 5, serviceUrl: 8080}\n",
       Config{.VM = base.VM, .CPL = {.ServiceURL = "8080", .SyncIntervalMs = 5}}},
      {"vm: {baseImagePath: b, workDirRoot: w}\ncpl: {syncIntervalMs: 9223372036854}\n",
       Config{.VM = base.VM, .CPL = {.SyncIntervalMs = 9223372036854}}},
      {"vm: {baseImagePath: b, workDirRoot: w, restartPolicy: ~}\ncpl: {syncIntervalMs: 5}\n",
       base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Config> cfg = Parse(c.text);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(*cfg, c.want);
  }
}

// Both limits stay empty optionals when absent or null, which leaves the choice of a default to
// whoever uses them.
TEST(Parse, AnswerLimitsAreOptional) {
  struct Case {
    std::string_view keys;
    // The members default to empty so that a case lists just what it expects to be set; a bare {}
    // skips the first limit to reach the second.
    std::optional<int64_t> maxResponseBytes = {};
    std::optional<int64_t> maxRecords = {};
  };
  // Integers may be written in hexadecimal, so 0x10 is 16. INT64_MAX is accepted here, unlike for
  // the intervals, because these values are never turned into nanoseconds. The wrongly cased keys
  // count as unknown ones and are ignored instead of refused.
  const Case cases[] = {
      {""},
      {", maxResponseBytes: ~, maxRecords: null"},
      {", maxResponseBytes: 1048576", 1048576},
      {", maxRecords: 1", {}, 1},
      {", maxResponseBytes: 0x10, maxRecords: 9223372036854775807", 16, INT64_MAX},
      {", maxresponsebytes: 5, MaxRecords: 5"},  // keys match exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string text = fmt::format(
        "vm: {{baseImagePath: b, workDirRoot: w}}\ncpl: {{syncIntervalMs: 5{}}}\n", c.keys);
    Result<Config> cfg = Parse(text);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->CPL.MaxResponseBytes, c.maxResponseBytes);
    EXPECT_EQ(cfg->CPL.MaxRecords, c.maxRecords);
  }
}

// Checks the stored optionals next to the durations made from them. An explicit 0 and an absent
// key differ in the first (0 against empty) but give the same zero duration.
TEST(Parse, PollingPacingKeysAreOptionalAndZeroByDefault) {
  struct Case {
    std::string_view keys;
    std::optional<int64_t> splayMs = {};
    std::optional<int64_t> backoffMaxMs = {};
    std::chrono::nanoseconds splay = {};
    std::chrono::nanoseconds backoffMax = {};
  };
  // 300000 ms is five minutes. The last case puts both keys at kMaxSyncIntervalMs, where the
  // conversion to nanoseconds comes closest to overflowing.
  const Case cases[] = {
      {""},
      {", splayMs: ~, backoffMaxMs: null"},
      {", splayMs: 0, backoffMaxMs: 0", 0, 0},
      {", splayMs: 2500", 2500, {}, std::chrono::milliseconds(2500)},
      {", backoffMaxMs: 300000", {}, 300000, {}, std::chrono::minutes(5)},
      {", splayMs: 9223372036854, backoffMaxMs: 9223372036854", 9223372036854, 9223372036854,
       std::chrono::milliseconds(9223372036854), std::chrono::milliseconds(9223372036854)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Result<Config> cfg = Parse(fmt::format(
        "vm: {{baseImagePath: b, workDirRoot: w}}\ncpl: {{syncIntervalMs: 5{}}}\n", c.keys));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->CPL.SplayMs, c.splayMs);
    EXPECT_EQ(cfg->CPL.BackoffMaxMs, c.backoffMaxMs);
    EXPECT_EQ(cfg->Splay(), c.splay);
    EXPECT_EQ(cfg->BackoffMax(), c.backoffMax);
  }
}

// The policy is stored as written, empty text included, and RestartDead alone turns it into a
// decision. Since it compares with "never" and nothing else, the refusal of other words has to
// happen during parsing.
TEST(Parse, RestartPolicyIsAlwaysUnlessNever) {
  struct Case {
    std::string_view policy;
    bool restarts = false;
  };
  const Case cases[] = {{"", true}, {"always", true}, {"never", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    // The quotes around the placeholder make the first case an empty text; without them the value
    // would be missing, which YAML reads as null.
    const std::string text = fmt::format(
        "vm: {{baseImagePath: b, workDirRoot: w, restartPolicy: '{}'}}\ncpl: {{syncIntervalMs: "
        "5}}\n",
        c.policy);
    Result<Config> cfg = Parse(text);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->VM.RestartPolicy, c.policy);
    EXPECT_EQ(cfg->VM.RestartDead(), c.restarts);
  }
  // The key left out altogether is a case of its own, because the table above always writes it.
  Result<Config> absent = Parse(kValid);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->VM.RestartDead());
}

// Covers the VM accessors that fall back to a default, and the smallest and largest values the
// bounded keys accept. The values just outside those ranges are in ReportsTheFirstFailingRule.
TEST(Parse, AcceleratorAndStartTimeoutHaveTheirDefaults) {
  struct Case {
    std::string_view vmKeys;
    bool emulates = false;
    // Has no default of its own, so each case states the timeout it expects.
    std::chrono::milliseconds startTimeout;
    // This and the members below hold the expected defaults as plain numbers instead of the
    // header's constants. Changing a default in the header therefore fails here and has to be a
    // deliberate step.
    size_t startsAtOnce = 1;
    std::chrono::milliseconds shutdownTimeout{0};
    int64_t consoleBound = 0;
    std::chrono::milliseconds restartBackoffMax{300000};
  };
  // Members are filled in order, so a case that expects a late one repeats the defaults before it.
  // For restartBackoffMaxMs 0 is a real setting and not the same as absent: it gives 0 ms, where
  // absence gives 300000. For shutdownTimeoutMs and consoleLogMaxBytes, 0 and absence give the
  // same answer. 65536 is 64 << 10, and 1099511627776 is 1 << 40.
  const Case cases[] = {
      {"", false, std::chrono::milliseconds(3000)},
      {", restartBackoffMaxMs: 0", false, std::chrono::milliseconds(3000), 1,
       std::chrono::milliseconds(0), 0, std::chrono::milliseconds(0)},
      {", restartBackoffMaxMs: 86400000", false, std::chrono::milliseconds(3000), 1,
       std::chrono::milliseconds(0), 0, std::chrono::milliseconds(86400000)},
      {", shutdownTimeoutMs: 0", false, std::chrono::milliseconds(3000), 1,
       std::chrono::milliseconds(0)},
      {", shutdownTimeoutMs: 3600000", false, std::chrono::milliseconds(3000), 1,
       std::chrono::milliseconds(3600000)},
      {", accelerator: kvm", false, std::chrono::milliseconds(3000)},
      {", accelerator: tcg, startTimeoutMs: 120000", true, std::chrono::milliseconds(120000)},
      {", startTimeoutMs: 1, parallelStarts: 1", false, std::chrono::milliseconds(1)},
      {", parallelStarts: 64", false, std::chrono::milliseconds(3000), 64},
      {", consoleLogMaxBytes: 0", false, std::chrono::milliseconds(3000)},
      {", consoleLogMaxBytes: 65536", false, std::chrono::milliseconds(3000), 1,
       std::chrono::milliseconds(0), 65536},
      {", consoleLogMaxBytes: 1099511627776", false, std::chrono::milliseconds(3000), 1,
       std::chrono::milliseconds(0), int64_t{1} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vmKeys);
    Result<Config> cfg = Parse(fmt::format(
        "vm: {{baseImagePath: b, workDirRoot: w{}}}\ncpl: {{syncIntervalMs: 5}}\n", c.vmKeys));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->VM.Emulates(), c.emulates);
    EXPECT_EQ(cfg->VM.StartTimeout(), c.startTimeout);
    EXPECT_EQ(cfg->VM.StartsAtOnce(), c.startsAtOnce);
    EXPECT_EQ(cfg->VM.ShutdownTimeout(), c.shutdownTimeout);
    EXPECT_EQ(cfg->VM.ConsoleBound(), c.consoleBound);
    EXPECT_EQ(cfg->VM.RestartBackoffMax(), c.restartBackoffMax);
  }
}

// Absent or "none": as before. "strict" needs paths the service manager takes
// as one word each, since they land in every VM unit's sandbox options.
TEST(Parse, ConfinementIsNoneUnlessStrictWithPlainAbsolutePaths) {
  // The cases give the whole content of the vm mapping rather than a tail, since here the two
  // required paths are themselves what varies.
  struct Case {
    std::string_view vmKeys;
    std::string error;  // empty: loads
    bool confined = false;
  };
  // The path "/e f" is refused as a disk root under "strict" but loads without it, so the
  // character rule depends on the mode. In systemd unit files a space separates words, a colon
  // separates the two sides of a bind path and "%h" is expanded, which is why such paths can't be
  // written there as they are. A trailing slash is fine. List positions in messages count from 0,
  // so diskRoots[1] is the second entry.
  const Case cases[] = {
      {"baseImagePath: b, workDirRoot: w", ""},
      {"baseImagePath: b, workDirRoot: w, confinement: none", ""},
      {"baseImagePath: /i/b.qcow2, workDirRoot: /var/lib/compute/work, confinement: strict", "",
       true},
      {"baseImagePath: /i/b+1_x-2.qcow2, workDirRoot: /w/, confinement: strict", "", true},
      {"baseImagePath: b, workDirRoot: w, confinement: Strict",
       "vm.confinement must be \"none\" or \"strict\", not \"Strict\""},
      {"baseImagePath: b, workDirRoot: w, confinement: \"\"", ""},
      {"baseImagePath: b, workDirRoot: w, confinement: jail",
       "vm.confinement must be \"none\" or \"strict\", not \"jail\""},
      {"baseImagePath: /i/b.qcow2, workDirRoot: w, confinement: strict",
       "vm.workDirRoot must be an absolute path of letters, digits and / . _ + - with "
       "vm.confinement \"strict\": \"w\""},
      {"baseImagePath: '/i/my image.qcow2', workDirRoot: /w, confinement: strict",
       "vm.baseImagePath must be an absolute path of letters, digits and / . _ + - with "
       "vm.confinement \"strict\": \"/i/my image.qcow2\""},
      {"baseImagePath: /i/b.qcow2, workDirRoot: '/w:x', confinement: strict",
       "vm.workDirRoot must be an absolute path of letters, digits and / . _ + - with "
       "vm.confinement \"strict\": \"/w:x\""},
      {"baseImagePath: /i/b.qcow2, workDirRoot: /w, confinement: strict, diskRoots: [/d, '/e f']",
       "vm.diskRoots[1] must be a path of letters, digits and / . _ + - with vm.confinement "
       "\"strict\": \"/e f\""},
      {"baseImagePath: /i/b.qcow2, workDirRoot: /w, diskRoots: ['/e f']", ""},
      {"baseImagePath: /i/b.qcow2, workDirRoot: /w%h, confinement: strict",
       "vm.workDirRoot must be an absolute path of letters, digits and / . _ + - with "
       "vm.confinement \"strict\": \"/w%h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vmKeys);
    // Of the three braces on each side, the outer two make one literal brace and the inner pair is
    // the placeholder.
    Result<Config> cfg = Parse(fmt::format("vm: {{{}}}\ncpl: {{syncIntervalMs: 5}}\n", c.vmKeys));
    // A failed result holds no Config, so the loop has to move on before the checks below read
    // one.
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->VM.Confined(), c.confined);
  }
}

// Unlike the character rule for "strict", this one holds without any confinement key. A NUL byte
// would end the path early in system calls, and a line break would split a message or log line
// that shows it.
TEST(Parse, PathsWithANulByteOrALineBreakAreRefused) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The C++ literals hold a backslash and a letter or digit; it is YAML's double quotes that turn
  // these into the real byte. The messages escape the byte again, as \x00, \n or \r, so that
  // "/w\nFAIL fake" stays on one line and can't pass for a second line of output.
  const Case cases[] = {
      {std::string("vm: {baseImagePath: \"/img/a\\0b\", workDirRoot: /w}\n"),
       "vm.baseImagePath must not hold a NUL byte or a line break: \"/img/a\\x00b\""},
      {"vm: {baseImagePath: /b, workDirRoot: \"/w\\nFAIL fake\"}\n",
       "vm.workDirRoot must not hold a NUL byte or a line break: \"/w\\nFAIL fake\""},
      {"vm: {baseImagePath: \"/b\\r\", workDirRoot: /w}\n",
       "vm.baseImagePath must not hold a NUL byte or a line break: \"/b\\r\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The interval is added to each case because its rule is checked before the paths; without it
    // the error would be about cpl.syncIntervalMs.
    Result<Config> cfg = Parse(c.text + "cpl: {syncIntervalMs: 5}\n");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.want);
  }
  // Other unusual characters are a path's own business.
  Result<Config> tab =
      Parse("vm: {baseImagePath: \"/b\\t x\", workDirRoot: /w}\ncpl: {syncIntervalMs: 5}\n");
  // The tab and the space come through unchanged, as no confinement is asked for here.
  ASSERT_TRUE(tab) << tab.error().message();
  EXPECT_EQ(tab->VM.BaseImagePath, "/b\t x");
}

// Fixes the order in which problems are reported. Wrong types and broken YAML come first and carry
// the "parse config: " prefix; then the sync interval, baseImagePath and workDirRoot are checked,
// and the optional keys after them. For instance, maxRecords: '10' without any interval reports
// the type, while maxRecords: 0 without a workDirRoot reports the missing directory.
TEST(Parse, ReportsTheFirstFailingRule) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the whole message, or its start for parse errors
  };
  // An empty document is no parse error: it leaves the interval at 0, and that rule then fails.
  // Lines and columns count from 1 and point at the value: in "cpl: {maxRecords: '10'}" the
  // opening quote is character 19. For a key given twice they point at the second one. Quoted
  // digits are a text and not an integer, and a number beyond 64 bits fails while parsing, before
  // any range rule sees it.
  const Case cases[] = {
      {"", "cpl.syncIntervalMs must be > 0"},
      {"unknown: 1\n", "cpl.syncIntervalMs must be > 0"},
      {"vm: {baseImagePath: ''}\ncpl: {syncIntervalMs: 0}\n", "cpl.syncIntervalMs must be > 0"},
      {"cpl: {syncIntervalMs: -5}\n", "cpl.syncIntervalMs must be > 0"},
      {"cpl: {syncIntervalMs: 9223372036855}\nvm: {baseImagePath: b, workDirRoot: w}\n",
       "cpl.syncIntervalMs must be at most 9223372036854"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseimagepath: b, workDirRoot: w}\n",
       "vm.baseImagePath must be set"},
      {"cpl: {syncIntervalMs: 10}\nbaseImagePath: b\nvm: {workDirRoot: w}\n",
       "vm.baseImagePath must be set"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b}\n", "vm.workDirRoot must be set"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, restartPolicy: Never}\n",
       "vm.restartPolicy must be \"always\" or \"never\", not \"Never\""},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, restartPolicy: 'on "
       "failure'}\n",
       "vm.restartPolicy must be \"always\" or \"never\", not \"on failure\""},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, restartPolicy: [x]}\n",
       "parse config: line 2 column 55: vm.restartPolicy: expected a text, found a list"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, diskRoots: [/srv, d]}\n",
       "vm.diskRoots[1] must be an absolute directory without a NUL byte or a line break: \"d\""},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, diskRoots: /srv}\n",
       "parse config: line 2 column 51: vm.diskRoots: expected a list of texts, found a scalar"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, diskRoots: [[/a]]}\n",
       "parse config: line 2 column 52: vm.diskRoots[0]: expected a text, found a list"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, diskRoots: "
       "[\"/a\\nb\"]}\n",
       "vm.diskRoots[0] must be an absolute directory without a NUL byte or a line break: "
       "\"/a\\nb\""},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, accelerator: KVM}\n",
       "vm.accelerator must be \"kvm\" or \"tcg\", not \"KVM\""},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, accelerator: hvf}\n",
       "vm.accelerator must be \"kvm\" or \"tcg\", not \"hvf\""},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, startTimeoutMs: 0}\n",
       "vm.startTimeoutMs must be > 0"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, parallelStarts: 0}\n",
       "vm.parallelStarts must be between 1 and 64"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, parallelStarts: 65}\n",
       "vm.parallelStarts must be between 1 and 64"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, shutdownTimeoutMs: -1}\n",
       "vm.shutdownTimeoutMs must be between 0 and 3600000"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, shutdownTimeoutMs: "
       "3600001}\n",
       "vm.shutdownTimeoutMs must be between 0 and 3600000"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, restartBackoffMaxMs: "
       "-1}\n",
       "vm.restartBackoffMaxMs must be between 0 and 86400000"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, restartBackoffMaxMs: "
       "86400001}\n",
       "vm.restartBackoffMaxMs must be between 0 and 86400000"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, consoleLogMaxBytes: "
       "65535}\n",
       "vm.consoleLogMaxBytes must be 0 or between 65536 and 1099511627776"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, consoleLogMaxBytes: "
       "-1}\n",
       "vm.consoleLogMaxBytes must be 0 or between 65536 and 1099511627776"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, consoleLogMaxBytes: "
       "1099511627777}\n",
       "vm.consoleLogMaxBytes must be 0 or between 65536 and 1099511627776"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, startTimeoutMs: "
       "9223372036855}\n",
       "vm.startTimeoutMs must be at most 9223372036854"},
      {"cpl: {syncIntervalMs: 10}\nvm: {baseImagePath: b, workDirRoot: w, startTimeoutMs: 3s}\n",
       "parse config: line 2 column 56: vm.startTimeoutMs: expected an integer, found text \"3s\""},
      {"cpl: {syncIntervalMs: 10, maxResponseBytes: 0}\nvm: {baseImagePath: b, workDirRoot: w}\n",
       "cpl.maxResponseBytes must be > 0"},
      {"cpl: {syncIntervalMs: 10, maxResponseBytes: -1}\nvm: {baseImagePath: b, workDirRoot: w}\n",
       "cpl.maxResponseBytes must be > 0"},
      {"cpl: {syncIntervalMs: 10, maxRecords: 0}\nvm: {baseImagePath: b, workDirRoot: w}\n",
       "cpl.maxRecords must be > 0"},
      {"cpl: {syncIntervalMs: 10, maxRecords: -100000}\nvm: {baseImagePath: b, workDirRoot: w}\n",
       "cpl.maxRecords must be > 0"},
      // The older rules come first.
      {"cpl: {syncIntervalMs: 10, maxRecords: 0}\nvm: {baseImagePath: b}\n",
       "vm.workDirRoot must be set"},
      {"cpl: {maxRecords: '10'}\n",
       "parse config: line 1 column 19: cpl.maxRecords: expected an integer, found text \"10\""},
      {"cpl: {maxResponseBytes: 64MiB}\n",
       "parse config: line 1 column 25: cpl.maxResponseBytes: expected an integer, found text "
       "\"64MiB\""},
      {"cpl: {maxResponseBytes: 1.5}\n",
       "parse config: line 1 column 25: cpl.maxResponseBytes: expected an integer, found text "
       "\"1.5\""},
      {"cpl: {maxRecords: 9223372036854775808}\n",
       "parse config: line 1 column 19: cpl.maxRecords: integer 9223372036854775808 out of range"},
      {"cpl: {maxRecords: [1]}\n", "parse config: line 1 column 19: cpl.maxRecords: "},
      {"cpl: {syncIntervalMs: '10'}\n",
       "parse config: line 1 column 23: cpl.syncIntervalMs: expected an integer, found text "
       "\"10\""},
      {"cpl: {syncIntervalMs: 1.5}\n", "parse config: "},
      {"cpl: {syncIntervalMs: ten}\n", "parse config: "},
      {"cpl: {syncIntervalMs: 99999999999999999999}\n", "parse config: "},
      {"cpl: {syncIntervalMs: 10, splayMs: -1}\nvm: {baseImagePath: b, workDirRoot: w}\n",
       "cpl.splayMs must be >= 0"},
      {"cpl: {syncIntervalMs: 10, backoffMaxMs: -300000}\nvm: {baseImagePath: b, workDirRoot: w}\n",
       "cpl.backoffMaxMs must be >= 0"},
      {"cpl: {syncIntervalMs: 10, splayMs: 9223372036855}\nvm: {baseImagePath: b, workDirRoot: "
       "w}\n",
       "cpl.splayMs must be at most 9223372036854"},
      {"cpl: {syncIntervalMs: 10, backoffMaxMs: 9223372036854775807}\nvm: {baseImagePath: b, "
       "workDirRoot: w}\n",
       "cpl.backoffMaxMs must be at most 9223372036854"},
      {"cpl: {syncIntervalMs: 10, splayMs: 0, backoffMaxMs: -1}\nvm: {baseImagePath: b}\n",
       "vm.workDirRoot must be set"},
      {"cpl: {splayMs: '10'}\n",
       "parse config: line 1 column 16: cpl.splayMs: expected an integer, found text \"10\""},
      {"cpl: {splayMs: 1.5}\n",
       "parse config: line 1 column 16: cpl.splayMs: expected an integer, found text \"1.5\""},
      {"cpl: {backoffMaxMs: 1.5}\n",
       "parse config: line 1 column 21: cpl.backoffMaxMs: expected an integer, found text "
       "\"1.5\""},
      {"cpl: {backoffMaxMs: ten}\n",
       "parse config: line 1 column 21: cpl.backoffMaxMs: expected an integer, found text "
       "\"ten\""},
      {"cpl: {backoffMaxMs: 9223372036854775808}\n",
       "parse config: line 1 column 21: cpl.backoffMaxMs: integer 9223372036854775808 out of "
       "range"},
      {"cpl: {splayMs: -99999999999999999999}\n", "parse config: line 1 column 16: cpl.splayMs: "},
      {"cpl: {splayMs: [1]}\n", "parse config: line 1 column 16: cpl.splayMs: "},
      {"cpl: {backoffMaxMs: {x: 1}}\n", "parse config: line 1 column 21: cpl.backoffMaxMs: "},
      {"cpl: [1, 2]\n", "parse config: line 1 column 6: cpl: expected a mapping, found a list"},
      {"vm: text\n", "parse config: line 1 column 5: vm: expected a mapping, found a scalar"},
      {"- a\n- b\n", "parse config: line 1 column 1: document: expected a mapping, found a list"},
      {"vm: {baseImagePath: [x]}\n", "parse config: "},
      {"cpl: {syncIntervalMs: 1}\ncpl: {syncIntervalMs: 2}\n",
       "parse config: line 2 column 1: mapping key \"cpl\" already defined"},
      {"cpl: {syncIntervalMs: 1\n", "parse config: "},
      {"vm:\n\tbaseImagePath: b\n", "parse config: "},
  };
  // These texts are passed as they stand, without a shared frame, because what is missing from
  // them and the order of their lines are part of the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Config> cfg = Parse(c.text);
    ASSERT_FALSE(cfg);
    // Compares as many characters as the case gives, so "parse config: " alone leaves the parser's
    // own wording open. The full message is printed on a mismatch, since the cut one could hide
    // the difference.
    EXPECT_EQ(cfg.error().message().substr(0, c.want.size()), c.want) << cfg.error().message();
  }
}

// Each message names the step that failed and the path before the system's error text, so a
// missing file and a directory can be told apart.
TEST(Load, WrapsReadErrors) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Result<Config> missing = Load((dir / "none.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read config: open " + (dir / "none.yaml").string() + ": No such file or directory");
  // A directory is reported under "read" rather than "open", with the system's own text for it.
  Result<Config> isDir = Load(dir.string());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(), "read config: read " + dir.string() + ": Is a directory");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Load opens the file.
  std::ofstream(dir / "c.yaml") << kValid;
  Result<Config> loaded = Load((dir / "c.yaml").string());
  ASSERT_TRUE(loaded);
  // What was read, and from where: the attach rules keep that file from guests.
  EXPECT_EQ(loaded->Source, (dir / "c.yaml").string());
  EXPECT_EQ(Parse(kValid)->Source, "");
  std::filesystem::remove_all(dir);
}

// A confined VM's unit names the file to hide it from the guest's QEMU.
TEST(Load, AConfinedConfigurationNeedsAPlainFilePath) {
  // Same directory name as in the test above, which works because that test removes it when it
  // ends.
  const auto dir =
      std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(getpid()));
  // Creates the parent on the way, so this one call makes both directories.
  std::filesystem::create_directories(dir / "odd dir");
  // Both files get this same valid text, which leaves the path as the one difference between the
  // load that works and the one that fails.
  const std::string text =
      "vm: {baseImagePath: /i/b.qcow2, workDirRoot: /w, confinement: strict}\n"
      "cpl: {syncIntervalMs: 5}\n";
  std::ofstream(dir / "c.yaml") << text;
  std::ofstream(dir / "odd dir/c.yaml") << text;
  // The rule covers the whole path, so this needs a temporary directory whose own path has just
  // letters, digits and / . _ + - in it.
  Result<Config> plain = Load((dir / "c.yaml").string());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->VM.Confined());
  // The space is in the directory's name while the file's name is plain, which shows that more
  // than the last component is checked.
  Result<Config> odd = Load((dir / "odd dir/c.yaml").string());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "vm.confinement \"strict\" needs a configuration file path of letters, digits and / . "
            "_ + -: \"" +
                (dir / "odd dir/c.yaml").string() + "\"");
  std::filesystem::remove_all(dir);
}

// A configuration path may lead to something that blocks or never ends. These cases need Load to
// return an error for them instead of waiting or filling memory.
TEST(Load, ReadsOnlyRegularFilesUpToOneMebibyte) {
  auto dir = std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(getpid()));
  // Clears what an earlier run with the same process id may have left: mkfifo and create_symlink
  // both fail when the name exists, unlike create_directories.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = [&](const char* name) { return (dir / name).string(); };
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // nobody writes: a blocking open never returns
  // Load follows the link and judges its target, yet the error names the link, the path the caller
  // gave. Reading /dev/zero until its end would never finish.
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  // A valid file padded with a comment to exactly the bound, and one byte more.
  const size_t kBound = size_t{1} << 20;
  // The text before it ends in a line break, so the "#" opens a comment line and the padding
  // doesn't change the values.
  std::string padded = std::string(kValid) + "#";
  // The size taken here already counts the "#", and the 1 leaves room for the final line break:
  // size + (kBound - size - 1) + 1 is exactly kBound.
  padded += std::string(kBound - padded.size() - 1, 'x') + "\n";
  std::ofstream(dir / "at-bound.yaml") << padded;
  // The extra line break makes this 1048577 bytes, the smallest size that is refused.
  std::ofstream(dir / "over-bound.yaml") << padded << "\n";
  std::ofstream(dir / "sparse.yaml") << kValid;
  // Gives the file an apparent size of 1 TiB while it takes up almost no space. The file system
  // has to support holes and files of that size.
  std::filesystem::resize_file(dir / "sparse.yaml", std::uintmax_t{1} << 40);  // a hole, no data
  // Owns its strings because path() returns temporaries; views of them would dangle once the table
  // is built.
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {path("fifo"), "read config: read " + path("fifo") + ": not a regular file (FIFO)"},
      {path("zero"),
       "read config: read " + path("zero") + ": not a regular file (character device)"},
      {"/dev/zero", "read config: read /dev/zero: not a regular file (character device)"},
      {path("over-bound.yaml"),
       "read config: read " + path("over-bound.yaml") + ": larger than 1048576 bytes"},
      {path("sparse.yaml"),
       "read config: read " + path("sparse.yaml") + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Config> cfg = Load(c.path);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.error);
  }
  // The bound itself is allowed, and the interval read back shows that the padded text was parsed
  // as usual.
  Result<Config> atBound = Load(path("at-bound.yaml"));
  ASSERT_TRUE(atBound) << atBound.error().message();
  EXPECT_EQ(atBound->CPL.SyncIntervalMs, 1500);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace compute::config

namespace compute::config {
namespace {

// Goes through the whole Parse rather than ParseListen, so it also covers the key prefix on errors
// and the pairing of Listen with Address.
TEST(Parse, MetricsListenIsOptionalAndChecked) {
  struct Case {
    std::string_view metrics;  // what follows the two sections
    // Serves both outcomes: the exact address when ok is true, otherwise as much of the message as
    // the case fixes.
    std::string_view want;     // the listen address read, or the start of the error
    bool ok = true;
  };
  const Case cases[] = {
      {"", ""},
      {"metrics: ~\n", ""},
      {"metrics: {listen: ''}\n", ""},
      {"metrics: {listen: ~}\n", ""},
      {"metrics: {other: 1}\n", ""},
      {"metrics: {listen: '127.0.0.1:9101'}\n", "127.0.0.1:9101"},
      {"metrics:\n  listen: 0.0.0.0:0\n", "0.0.0.0:0"},
      // The metrics server here has no IPv6.
      {"metrics: {listen: '[::1]:65535'}\n",
       "metrics.listen: \"[::1]:65535\": IPv6 addresses cannot be served; use an IPv4 address, as "
       "in 127.0.0.1:9101",
       false},
      {"metrics: {Listen: 'nonsense'}\n", ""},  // keys match exactly
      {"metrics: {listen: 127.0.0.1}\n",
       "metrics.listen: \"127.0.0.1\": no port (want host:port, as in 127.0.0.1:9101)", false},
      {"metrics: {listen: 9101}\n", "metrics.listen: \"9101\": no port", false},
      {"metrics: {listen: 'localhost:9101'}\n",
       "metrics.listen: \"localhost:9101\": host \"localhost\" is not an IPv4 address or a "
       "bracketed IPv6 address",
       false},
      {"metrics: {listen: ':9101'}\n", "metrics.listen: \":9101\": host \"\" is not", false},
      {"metrics: {listen: '::1:9101'}\n", "metrics.listen: \"::1:9101\": host \"::1\" is not",
       false},
      {"metrics: {listen: '127.0.0.1:65536'}\n",
       "metrics.listen: \"127.0.0.1:65536\": port \"65536\" is not a number from 0 to 65535",
       false},
      {"metrics: {listen: '127.0.0.1:'}\n", "metrics.listen: \"127.0.0.1:\": port \"\" is not",
       false},
      {"metrics: {listen: '127.0.0.1:-1'}\n", "metrics.listen: \"127.0.0.1:-1\": port \"-1\"",
       false},
      {"metrics: {listen: '127.0.0.1:80x'}\n", "metrics.listen: \"127.0.0.1:80x\": port", false},
      {"metrics: {listen: [127.0.0.1, 9101]}\n",
       "parse config: line 3 column 19: metrics.listen: expected a text, found a list", false},
      {"metrics: {listen: {host: 127.0.0.1}}\n",
       "parse config: line 3 column 19: metrics.listen: expected a text, found a mapping", false},
      {"metrics: '127.0.0.1:9101'\n",
       "parse config: line 3 column 10: metrics: expected a mapping, found a scalar", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metrics);
    const std::string text = "vm: {baseImagePath: b, workDirRoot: w}\ncpl: {syncIntervalMs: 5}\n" +
                             std::string(c.metrics);
    Result<Config> cfg = Parse(text);
    // Success is stated by ok and not by an empty want, because an empty want is itself a valid
    // outcome: no listener.
    if (c.ok) {
      ASSERT_TRUE(cfg) << cfg.error().message();
      EXPECT_EQ(cfg->Metrics.Listen, c.want);
      // Address must be present exactly when Listen holds something. Code that starts the listener
      // can then test either one.
      EXPECT_EQ(cfg->Metrics.Address.has_value(), !c.want.empty());
      continue;
    }
    // If a bad address is accepted after all, the value that was read is printed, since there is
    // no error to show.
    ASSERT_FALSE(cfg) << cfg->Metrics.Listen;
    EXPECT_EQ(cfg.error().message().substr(0, c.want.size()), c.want) << cfg.error().message();
  }
}

}  // namespace
}  // namespace compute::config
