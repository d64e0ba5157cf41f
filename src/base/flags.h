// The command-line parser: single- or double-dash options with text values.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>

namespace compute::base {

// A set of text options. Parse follows the usual rules: "-name" or "--name",
// value after '=' or as the next argument, parsing stops at "--" or at the
// first argument that is not an option; -h, -help and --help ask for usage.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  void Define(const std::string& name, const std::string& defaultValue, std::string usage);

  struct Outcome {
    std::optional<int> exitStatus = {};  // set: print diagnostics to stderr and exit with it
    std::string diagnostics = {};        // the message (if any) and the usage text
  };
  Outcome Parse(std::span<const std::string> args);

  const std::string& Value(const std::string& name) const { return flags_.at(name).value; }
  std::string Usage() const;

 private:
  struct Flag {
    std::string value = {};
    std::string defaultValue = {};
    std::string usage = {};
  };
  Outcome failure(const std::string& message) const;
  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace compute::base
