/*
 * Keeps the options in a map sorted by name, and Parse overwrites their stored values from the
 * arguments. Options have to be defined before Parse, which rejects unknown names. An Outcome
 * without an exit status means carry on; 0 goes with a request for help and 2 with a bad command
 * line. Usage prints defaults rather than current values, so its text is the same before and after
 * parsing.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace compute::base {

void FlagSet::Define(const std::string& name, const std::string& defaultValue, std::string usage) {
  flags_[name] =
      Flag{.value = defaultValue, .defaultValue = defaultValue, .usage = std::move(usage)};
}

void FlagSet::DefineBool(const std::string& name, bool defaultValue, std::string usage) {
  const std::string value = defaultValue ? "true" : "false";
  flags_[name] =
      Flag{.value = value, .defaultValue = value, .usage = std::move(usage), .boolean = true};
}

namespace {

// The spellings a boolean value may take; nullopt for any other text.
std::optional<bool> parseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    if (flag.boolean) {
      // A boolean names no value type, and its default shows only when true.
      out += fmt::format("  -{}\n    \t{}", name, flag.usage);
      if (flag.defaultValue == "true") out += " (default true)";
      out += '\n';
      continue;
    }
    out += fmt::format("  -{} string\n    \t{}", name, flag.usage);
    if (!flag.defaultValue.empty()) out += fmt::format(" (default {})", Quote(flag.defaultValue));
    out += '\n';
  }
  return out;
}

FlagSet::Outcome FlagSet::failure(const std::string& message) const {
  return Outcome{.exitStatus = 2, .diagnostics = message + "\n" + Usage()};
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", an empty argument or a plain word ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // "---config" leaves "-config" here, and "-=a" leaves no name at all.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Splits at the first '=' only, so "config=a=b.yaml" gives the value "a=b.yaml".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup, so an option defined as "h" or "help" takes precedence.
      if (name == "h" || name == "help") return Outcome{.exitStatus = 0, .diagnostics = Usage()};
      return failure("flag provided but not defined: -" + name);
    }
    if (it->second.boolean) {
      std::optional<bool> b = value ? parseBool(*value) : true;
      if (!b) {
        return failure(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
      }
      it->second.value = *b ? "true" : "false";
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + name);
      // Advancing i uses up the argument, so even "-x" is taken as the value and not parsed again.
      value = args[++i];
    }
    // Stored at once: a repeated option keeps its last value, and values set before a later
    // failure stay set.
    it->second.value = *value;
  }
  return {};
}

}  // namespace compute::base
