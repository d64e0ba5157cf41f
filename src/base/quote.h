// Text quoting shared by the log line and error messages ("%q").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace compute::base {

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for other
// characters that are not printable; printable characters stay as they are.
std::string Quote(std::string_view text);

// How much of a peer's text an error or a log line holds at most.
inline constexpr size_t kExcerptBytes = 1024;

// A text from a peer (a QMP reply, a monitor's answer, an answer body) as an
// error or a log line holds it: whole up to maxBytes; else its first maxBytes
// at most, cut back to a character boundary, then "… (N bytes in all)". One
// broken or hostile peer must not make every log line megabytes long.
std::string Excerpt(std::string_view text, size_t maxBytes = kExcerptBytes);

// Whether a log value must be quoted: empty, or holding a space, '=', '"', a
// control or non-printable character, or invalid UTF-8.
bool NeedsQuoting(std::string_view text);

}  // namespace compute::base
