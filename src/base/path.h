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

// Everything up to the last separator, cleaned ("." for a bare name).
std::string DirName(std::string_view path);

}  // namespace compute::base
