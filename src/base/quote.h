// Text quoting shared by the log line and error messages ("%q").
#pragma once

#include <string>
#include <string_view>

namespace compute::base {

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for other
// characters that are not printable; printable characters stay as they are.
std::string Quote(std::string_view text);

// Whether a log value must be quoted: empty, or holding a space, '=', '"', a
// control or non-printable character, or invalid UTF-8.
bool NeedsQuoting(std::string_view text);

}  // namespace compute::base
