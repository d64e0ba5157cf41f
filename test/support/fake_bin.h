// Test support: stand-in programs first on PATH that record how they were
// called.
#pragma once

#include <string>
#include <vector>

#include "support/env.h"

namespace compute::testsupport {

// A directory of stand-in shell scripts, put first on PATH while the object
// lives. Every script appends "<name> <args>" to the calls file first.
class FakeBin {
 public:
  // Makes dir (with parents) if it is not there.
  explicit FakeBin(std::string dir);
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  // Installs name running body (sh) after the call is recorded.
  void Script(const std::string& name, const std::string& body) const;
  // The recorded calls, in order; empty when nothing ran.
  std::vector<std::string> Calls() const;
  // Forgets the calls recorded so far.
  void ClearCalls() const;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string calls_;
  ScopedEnv path_;
};

}  // namespace compute::testsupport
