// Test support: environment variables and process limits set for as long as an
// object lives.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>

namespace compute::testsupport {

// Sets (or, with nullopt, unsets) an environment variable while it lives, and
// restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Pins the process's local time zone (TZ) while it lives.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

// Lowers the soft limit of open descriptors to the lowest free one while it
// lives: every descriptor the process then asks for fails with EMFILE. Other
// threads of the test must open nothing meanwhile.
class ScopedNoFreeDescriptor {
 public:
  ScopedNoFreeDescriptor();
  ~ScopedNoFreeDescriptor();
  ScopedNoFreeDescriptor(const ScopedNoFreeDescriptor&) = delete;
  ScopedNoFreeDescriptor& operator=(const ScopedNoFreeDescriptor&) = delete;

 private:
  rlimit old_ = {};
};

// dir first, then the current PATH: what a stand-in directory puts on PATH.
std::string PathWith(const std::string& dir);

}  // namespace compute::testsupport
