// The command-line parser: single- or double-dash options with text or
// boolean values.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>

namespace compute::base {

// A set of options. Parse follows the usual rules: "-name" or "--name",
// value after '=' or as the next argument, parsing stops at "--" or at the
// first argument that is not an option; -h, -help and --help ask for usage.
// A boolean option takes no next argument: "-name" alone sets it, and only
// "-name=value" gives it a value (1, t, T, TRUE, true, True or their 0, f, F,
// FALSE, false, False counterparts).
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  void Define(const std::string& name, const std::string& defaultValue, std::string usage);
  void DefineBool(const std::string& name, bool defaultValue, std::string usage);

  struct Outcome {
    std::optional<int> exitStatus = {};  // set: print diagnostics to stderr and exit with it
    std::string diagnostics = {};        // the message (if any) and the usage text
  };
  Outcome Parse(std::span<const std::string> args);

  const std::string& Value(const std::string& name) const { return flags_.at(name).value; }
  // A boolean option's value; name must have been defined by DefineBool.
  bool Bool(const std::string& name) const { return flags_.at(name).value == "true"; }
  std::string Usage() const;

 private:
  struct Flag {
    std::string value = {};
    std::string defaultValue = {};
    std::string usage = {};
    bool boolean = false;  // held as "true" or "false"
  };
  Outcome failure(const std::string& message) const;
  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace compute::base
