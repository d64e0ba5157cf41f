#include "base/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace compute::base {
namespace {

const std::string kUsage =
    "Usage of compute:\n  -config string\n    \tpath to config.yaml (default \"config.yaml\")\n";

TEST(FlagSet, ParsesTheConfigOptionInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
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
    EXPECT_EQ(out.diagnostics, c.message + kUsage);
  }
}

}  // namespace
}  // namespace compute::base
