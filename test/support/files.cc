/*
 * Gives tests a temp directory, whole-file reading and writing, text searches and looks at file
 * metadata. Failures surface in different ways: TempDir's constructor throws, ModeOf reports to
 * gtest, and ReadAll yields an empty string.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace compute::testsupport {

TempDir::TempDir() {
  // mkdtemp fills in the X's in place, so tmpl must be writable and afterwards holds the real
  // name.
  std::string tmpl =
      (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : "/tmp") + "/compute-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary file lies in the same directory, hence normally on the same file system, as
  // rename requires. The inner scope closes and flushes the stream before the rename.
  std::string tmp = path + ".tmp-test";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::rename(tmp.c_str(), path.c_str());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "" and "b": inner empty lines are kept, and the last line feed adds
  // none.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Has(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

int CountOf(std::string_view text, std::string_view piece) {
  int n = 0;
  // Going on from at + 1 counts overlaps: "aa" stands twice in "aaa", at 0 and at 1.
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> TreeSnapshot(const std::string& dir) {
  auto line = [](const std::string& path, const std::string& name) {
    struct stat st {};
    // An entry can vanish between being listed and this lstat; it still gets a line, so the
    // snapshots differ.
    if (::lstat(path.c_str(), &st) != 0) return name + " gone";
    return name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  std::vector<std::string> out = {line(dir, ".")};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(
        line(it->path().string(), std::filesystem::relative(it->path(), dir, ec).string()));
  }
  // Directory iteration has no fixed order; sorting makes two snapshots comparable.
  std::sort(out.begin(), out.end());
  return out;
}

mode_t CurrentUmask() {
  // umask can be read only by setting it. The mask is 0 between the two calls, so no other thread
  // should create files then.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace compute::testsupport
