// The agent's logger: one text line per record on standard output.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace compute::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key=value pair of a record: a text, an integer or a duration.
class Attr {
 public:
  Attr(std::string_view key, std::string_view text) : key_(key), value_(std::string(text)) {}
  Attr(std::string_view key, const char* text) : Attr(key, std::string_view(text)) {}
  Attr(std::string_view key, const std::string& text) : Attr(key, std::string_view(text)) {}
  Attr(std::string_view key, const Error& err) : Attr(key, std::string_view(err.message())) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Attr(std::string_view key, I number)
      : key_(key), value_(static_cast<int64_t>(number)) {}
  template <typename Rep, typename Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key), value_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  std::string_view key() const { return key_; }
  // The value as it stands in the line, quoted when it must be.
  std::string Text() const;

 private:
  std::string_view key_;
  std::variant<std::string, int64_t, std::chrono::nanoseconds> value_;
};

// Writes one record when level is at least the minimum (INFO): the whole line
// and its line feed in one write, serialised across threads, unbuffered. When
// standard output is the journal's stream (the service manager's
// JOURNAL_STREAM names it), the line goes with the kernel-style priority
// prefix of its level, which the journal stores as the record's priority and
// strips.
void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void LogDebug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kDebug, msg, attrs);
}
inline void LogInfo(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void LogWarn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void LogError(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, msg, attrs);
}

// Whether fd is the stream that journalStream ("DEVICE:INODE", as the
// service manager sets JOURNAL_STREAM) names; false for null or malformed.
bool IsJournalStream(int fd, const char* journalStream);

// The priority prefix of level for the journal: "<3>" ERROR, "<4>" WARN,
// "<6>" INFO, "<7>" DEBUG.
std::string_view JournalPrefix(Level level);

// The line for one record, without the line feed.
std::string FormatRecord(std::chrono::system_clock::time_point when, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs);

// Local time as 2025-01-31T14:05:09.042+01:00 (Z for a zero offset).
std::string FormatTime(std::chrono::system_clock::time_point when);

// A duration as 1.5s, 1m0s, 1h2m3.5s, 12.345678ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Tests: send every line (with its line feed) to sink instead of standard
// output; an empty function restores standard output.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace compute::base
