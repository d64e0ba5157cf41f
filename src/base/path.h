// Lexical path handling: nothing here looks at the file system.
#pragma once

#include <string>
#include <string_view>

namespace compute::base {

// The shortest equivalent path: repeated separators folded, "." segments
// dropped, ".." resolved against the segment before it where there is one
// (kept at the front of a relative path, dropped at the root). "" becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with one '/' and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// Whether path is absolute and made of letters, digits and "/._+-" only: a
// path the service manager takes as one word of a unit's settings, with no
// quote, escape, specifier or separator of its own in it.
bool PlainAbsolutePath(std::string_view path);

// Whether path is root or lies under it, compared as cleaned names.
bool PathWithin(std::string_view path, std::string_view root);

// Everything up to the last separator, cleaned ("." for a bare name).
std::string DirName(std::string_view path);

}  // namespace compute::base
