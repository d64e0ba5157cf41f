// Helpers for this module's tests: stand-in programs first on PATH that record
// how they were called, and the log lines a test produced.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "support/child.h"

namespace compute::qemu::testenv {

// A directory of stand-in shell scripts put first on PATH while the object
// lives. Every script appends "<name> <args>" to the calls file first.
class FakeBin {
 public:
  explicit FakeBin(std::string dir) : dir_(std::move(dir)), calls_(dir_ + "/calls") {
    std::filesystem::create_directories(dir_);
    const char* path = ::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  ~FakeBin() { ::setenv("PATH", oldPath_.c_str(), 1); }
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  // Installs name running body (sh) after the call is recorded.
  void Script(const std::string& name, const std::string& body) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> '" << calls_ << "'\n"
                        << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // The recorded calls, in order; empty when nothing ran.
  std::vector<std::string> Calls() const {
    return testsupport::Lines(testsupport::ReadAll(calls_));
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string calls_;
  std::string oldPath_;
};

// Captures log lines (without their time) while the object lives.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string_view rest = line.substr(line.find(" level=") + 1);
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      lines_.emplace_back(rest);
    });
  }
  ~LogCapture() { base::SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace compute::qemu::testenv
