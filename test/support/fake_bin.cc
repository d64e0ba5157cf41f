/*
 * Writes shell scripts into a directory that leads PATH; each logs its call to one shared file
 * before its body runs, and Calls reads that file back as lines.
 */
#include "support/fake_bin.h"

#include <filesystem>
#include <fstream>

#include "support/files.h"

namespace compute::testsupport {
namespace {

// Made before PATH names it.
std::string made(std::string dir) {
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

FakeBin::FakeBin(std::string dir)
    : dir_(made(std::move(dir))), calls_(dir_ + "/calls"), path_("PATH", PathWith(dir_)) {}

void FakeBin::Script(const std::string& name, const std::string& body) const {
  const std::string path = dir_ + "/" + name;
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> '" << calls_ << "'\n"
                      << body << "\n";
  // The stream above is a temporary, closed at the end of its statement, so the script is written
  // out before it becomes executable.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::vector<std::string> FakeBin::Calls() const { return Lines(ReadAll(calls_)); }

void FakeBin::ClearCalls() const {
  std::error_code ec;
  std::filesystem::remove(calls_, ec);
}

}  // namespace compute::testsupport
