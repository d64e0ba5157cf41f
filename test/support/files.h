// Test support: a fresh directory per test, whole files read and written, and
// the text helpers the tests share.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace compute::testsupport {

// A fresh directory under the system's temp dir, removed with everything in it
// by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; "" when it cannot be read.
std::string ReadAll(const std::string& path);
// Replaces path with text: written beside it and renamed, so a reader never
// sees half of it.
void WriteFile(const std::string& path, const std::string& text);
// The lines of text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
// Whether piece stands in text; how often it stands there (overlaps counted).
bool Has(std::string_view text, std::string_view piece);
int CountOf(std::string_view text, std::string_view piece);

// The permission bits of path (a link itself, not its target); a failed stat
// is reported to the test.
mode_t ModeOf(const std::string& path);
// The process's umask, left unchanged.
mode_t CurrentUmask();

// One line per entry under dir, the directory itself included, sorted:
// relative path, type and mode, size, and modification time in nanoseconds.
// Two equal snapshots mean nothing there was made, removed or written.
std::vector<std::string> TreeSnapshot(const std::string& dir);

}  // namespace compute::testsupport
