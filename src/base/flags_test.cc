/*
 * Checks the parser through its public results: the stored values, the exit status and the exact
 * diagnostics. Each table row gets a fresh FlagSet, because Parse changes the values it holds and
 * one row would otherwise affect the next. The first two tests use a single text option; the later
 * ones use agentFlags, which adds two boolean options to cover how the kinds differ in taking
 * arguments.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace compute::base {
namespace {

// Quoted in full, so any change to the layout of the usage text must be made here too.
const std::string kUsage =
    "Usage of compute:\n  -config string\n    \tpath to config.yaml (default \"config.yaml\")\n";

TEST(FlagSet, ParsesTheConfigOptionInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The rows with "run", "--" and "-" keep the default because parsing stops before it reaches
  // "-config". In "--config=a=b.yaml" only the first '=' separates, and "-config=" sets an empty
  // value, which is not the same as giving none.
  const Case cases[] = {
      {{}, "config.yaml"},
      {{"-config", "a.yaml"}, "a.yaml"},
      {{"--config", "a.yaml"}, "a.yaml"},
      {{"-config=a.yaml"}, "a.yaml"},
      {{"--config=a=b.yaml"}, "a=b.yaml"},
      {{"-config="}, ""},
      {{"-config", "-x"}, "-x"},  // the next argument is the value, whatever it looks like
      {{"-config", "a", "-config", "b"}, "b"},
      {{"run", "-config", "a"}, "config.yaml"},  // stops at the first non-option
      {{"-config", "a", "extra", "-nope"}, "a"},
      {{"--", "-config", "a"}, "config.yaml"},
      {{"-", "-config", "a"}, "config.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet flags("compute");
    flags.Define("config", "config.yaml", "path to config.yaml");
    FlagSet::Outcome out = flags.Parse(c.args);
    // An unset status is the sign that the program should go on.
    EXPECT_FALSE(out.exitStatus);
    EXPECT_EQ(flags.Value("config"), c.want);
  }
}

TEST(FlagSet, HelpAndErrorsEndWithStatusAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The names in the messages carry one dash however many were typed, as for "--verbose=1", while
  // a syntax error repeats the argument as given. Help has no message, so its row is empty.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-config", "a", "-h"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose\n"},
      {{"-config"}, 2, "flag needs an argument: -config\n"},
      {{"---config", "a"}, 2, "bad flag syntax: ---config\n"},
      {{"-=a"}, 2, "bad flag syntax: -=a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet flags("compute");
    flags.Define("config", "config.yaml", "path to config.yaml");
    FlagSet::Outcome out = flags.Parse(c.args);
    ASSERT_TRUE(out.exitStatus);
    EXPECT_EQ(*out.exitStatus, c.status);
    // Each message brings its own line break, so joining it to the usage gives the whole text for
    // help and errors alike.
    EXPECT_EQ(out.diagnostics, c.message + kUsage);
  }
}

// The agent's own set: one text option and two boolean ones.
FlagSet agentFlags() {
  // Returned by value, so every caller parses into its own copy with the defaults in place.
  FlagSet flags("compute");
  flags.Define("config", "config.yaml", "path to config.yaml");
  flags.DefineBool("version", false, "print the name and version, then exit");
  flags.DefineBool("check-config", false, "check the configuration and the host, then exit");
  return flags;
}

TEST(FlagSet, BooleanOptionsTakeNoNextArgument) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    bool check;
    std::string config;
  };
  // Covers the accepted spellings of both truth values, except a few forms such as "0" for which
  // the row also shows that a later setting wins over an earlier one. The last row is the reverse
  // of the boolean rule: a text option does take the next argument, even one that is itself a
  // defined option, so version stays false.
  const Case cases[] = {
      {{}, false, false, "config.yaml"},
      {{"-version"}, true, false, "config.yaml"},
      {{"--version"}, true, false, "config.yaml"},
      {{"-version=true"}, true, false, "config.yaml"},
      {{"-version=1"}, true, false, "config.yaml"},
      {{"-version=T"}, true, false, "config.yaml"},
      {{"-version=True"}, true, false, "config.yaml"},
      {{"-version=TRUE"}, true, false, "config.yaml"},
      {{"-version=t"}, true, false, "config.yaml"},
      {{"-version=false"}, false, false, "config.yaml"},
      {{"-version", "-version=0"}, false, false, "config.yaml"},
      {{"-version=F"}, false, false, "config.yaml"},
      {{"-version=f"}, false, false, "config.yaml"},
      {{"-version=FALSE"}, false, false, "config.yaml"},
      {{"-version=False"}, false, false, "config.yaml"},
      // The next argument is not the boolean's value: it ends the options.
      {{"-version", "false", "-config", "a"}, true, false, "config.yaml"},
      {{"-check-config", "-config", "a"}, false, true, "a"},
      {{"-config", "a", "--check-config"}, false, true, "a"},
      {{"-config", "-version"}, false, false, "-version"},  // a text option takes it whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet flags = agentFlags();
    FlagSet::Outcome out = flags.Parse(c.args);
    EXPECT_FALSE(out.exitStatus);
    // A successful parse leaves no text that a caller might print by mistake.
    EXPECT_EQ(out.diagnostics, "");
    EXPECT_EQ(flags.Bool("version"), c.version);
    EXPECT_EQ(flags.Bool("check-config"), c.check);
    EXPECT_EQ(flags.Value("config"), c.config);
  }
}

TEST(FlagSet, BooleanUsageAndErrors) {
  // The options appear in the order of their names, not in the order agentFlags defines them, and
  // the false defaults are not shown.
  const std::string usage =
      "Usage of compute:\n"
      "  -check-config\n    \tcheck the configuration and the host, then exit\n"
      "  -config string\n    \tpath to config.yaml (default \"config.yaml\")\n"
      "  -version\n    \tprint the name and version, then exit\n";
  EXPECT_EQ(agentFlags().Usage(), usage);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // "-check-config=" gives an empty value, which is refused, unlike "-check-config" without '=',
  // which means true. In the last two rows the valid "-version" does not stop Parse from going on
  // to the next argument.
  const Case cases[] = {
      {{"-version=yes"}, 2, "invalid boolean value \"yes\" for -version: parse error\n"},
      {{"-check-config="}, 2, "invalid boolean value \"\" for -check-config: parse error\n"},
      {{"-version", "-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-version", "-h"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet flags = agentFlags();
    FlagSet::Outcome out = flags.Parse(c.args);
    ASSERT_TRUE(out.exitStatus);
    EXPECT_EQ(*out.exitStatus, c.status);
    EXPECT_EQ(out.diagnostics, c.message + usage);
  }

  // A default of true shows in the usage.
  FlagSet flags("p");
  flags.DefineBool("on", true, "u");
  EXPECT_EQ(flags.Usage(), "Usage of p:\n  -on\n    \tu (default true)\n");
  // The default counts as the value even though Parse was never called.
  EXPECT_TRUE(flags.Bool("on"));
}

}  // namespace
}  // namespace compute::base
