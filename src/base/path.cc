/*
 * Cleans, joins, splits and compares paths purely as text. CleanPath is the core: it returns an
 * already clean path at once and otherwise rebuilds it from a stack of segments. JoinPath, DirName
 * and PathWithin do their own small step and leave normalising to it, while PlainAbsolutePath only
 * checks characters.
 */
#include "base/path.h"

#include <vector>

namespace compute::base {

namespace {

// Whether CleanPath would return path unchanged: no empty, "." or ".."
// segment and no trailing separator (the root alone is clean).
bool isClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  // Skips the root's slash, which would otherwise look like an empty first segment.
  size_t i = path.front() == '/' ? 1 : 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (isClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." of a relative path, which cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only names above the leading ".." entries can be popped. In "a/b/../../../c" the first two
      // ".." remove b and a, the third is kept, and the result is "../c".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // CleanPath would turn an empty text into ".", so that case is caught first.
  return joined.empty() ? "" : CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/vms.yml" passes on "/" and not an empty text, which would become
  // ".".
  return CleanPath(path.substr(0, slash + 1));
}

bool PathWithin(std::string_view path, std::string_view root) {
  const std::string p = CleanPath(path);
  const std::string r = CleanPath(root);
  // The root alone ends in a slash, so the separator test below would look one character too far.
  if (r == "/") return p.starts_with('/');
  // The separator check keeps "/a/bc" from counting as under "/a/b". The index is valid because p
  // starts with r and differs from it, so it is longer.
  return p == r || (p.starts_with(r) && p[r.size()] == '/');
}

bool PlainAbsolutePath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/._+-").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

}  // namespace compute::base
