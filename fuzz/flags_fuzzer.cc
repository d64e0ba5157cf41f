// The command line: NUL-separated arguments against the agent's own flag set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "check.h"

using compute::fuzz::Check;

// Cuts the input into arguments, parses them against three flags and checks the outcome. Either
// Parse asks for an exit, with status 0 or 2 and the usage last in its diagnostics, or it leaves
// no diagnostics and both booleans read as true or false.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    // With no NUL left, end is npos and end + 1 would wrap to 0, removing nothing and looping
    // forever. The bytes "a", NUL, "b", NUL give two arguments, with no empty one after the last
    // NUL.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  compute::base::FlagSet flags("compute");
  flags.Define("config", "config.yaml", "path to config.yaml");
  flags.DefineBool("version", false, "print the name and version, then exit");
  flags.DefineBool("check-config", false,
                   "check the configuration and the host without changing anything, then exit");
  compute::base::FlagSet::Outcome out = flags.Parse(args);
  if (out.exitStatus) {
    Check(*out.exitStatus == 0 || *out.exitStatus == 2, "exit status 0 for help, 2 otherwise");
    Check(out.diagnostics.ends_with(flags.Usage()), "diagnostics end with the usage");
    return 0;
  }
  Check(out.diagnostics.empty(), "no diagnostics without an exit");
  (void)flags.Value("config");
  for (const char* name : {"version", "check-config"}) {
    Check(flags.Value(name) == "true" || flags.Value(name) == "false",
          "a boolean is true or false");
  }
  return 0;
}
