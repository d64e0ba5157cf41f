// Errors as values: a message text, wrapped by each caller as "context: cause".
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

namespace compute {

class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  int code() const { return code_; }  // errno of the root cause, or 0
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  int code_;
};

// A T or an Error (Result<>: success or an Error).
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Fail("vm status {}", s) -> an error with that text.
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Wrap(err, "dial {}", path) -> "dial <path>: <err>", keeping err's code.
template <typename... Args>
std::unexpected<Error> Wrap(const Error& cause, fmt::format_string<Args...> format,
                            Args&&... args) {
  return std::unexpected(Error(
      fmt::format(format, std::forward<Args>(args)...) + ": " + cause.message(), cause.code()));
}

// The system's text for errnum, as in "No such file or directory".
std::string ErrnoText(int errnum);

// SysError(errno, "open {}", path) -> "open <path>: No such file or directory".
template <typename... Args>
std::unexpected<Error> SysError(int errnum, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(
      Error(fmt::format(format, std::forward<Args>(args)...) + ": " + ErrnoText(errnum), errnum));
}

}  // namespace compute
