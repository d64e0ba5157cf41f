/*
 * Turns a message and its attributes into one key=value text line and writes it out whole. Log
 * drops records below the minimum level, has FormatRecord build the line from the time, level,
 * message and attributes, and then takes the sink mutex to deliver it. An installed sink comes
 * first; otherwise the line goes to standard output, with a priority prefix when that is the
 * journal's stream. SetLogSink changes the sink under the same mutex, so a swap never overlaps a
 * delivery.
 */
#include "base/log.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/fd.h"
#include "base/quote.h"

namespace compute::base {
namespace {

// Compared by the numeric values of Level, so the enumerators must stay in rising order of
// severity: kDebug is -4 and falls below kInfo at 0.
constexpr Level kMinLevel = Level::kInfo;

// A static inside a function is built on first use, thread-safely, so logging works even from
// another file's static initialisers.
std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

// Read or replace it only while holding sinkMutex().
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void appendText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    out += Quote(text);
  } else {
    out += text;
  }
}

// Digits of value / 10^precision with the fraction's trailing zeros dropped.
void appendFraction(std::string& out, uint64_t value, int precision) {
  uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  out += fmt::format("{}", value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return;
  // Padding to the full precision keeps the leading zeros: a remainder of 1 at precision 9 becomes
  // "000000001", where a bare "1" would read as a tenth.
  std::string digits = fmt::format("{:0{}}", frac, precision);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string Attr::Text() const {
  std::string out;
  if (const auto* text = std::get_if<std::string>(&value_)) {
    appendText(out, *text);
  } else if (const auto* n = std::get_if<int64_t>(&value_)) {
    out = fmt::format("{}", *n);
  } else {
    appendText(out, FormatDuration(std::get<std::chrono::nanoseconds>(value_)));
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so that the most negative count works too.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) {
    out += fmt::format("{}ns", u);
  } else if (u < 1000'000) {
    appendFraction(out, u, 3);
    out += "\u00b5s";
  } else if (u < 1000'000'000) {
    appendFraction(out, u, 6);
    out += "ms";
  } else {
    uint64_t secs = u / 1000'000'000;
    uint64_t hours = secs / 3600;
    uint64_t minutes = (secs / 60) % 60;
    if (hours > 0) out += fmt::format("{}h", hours);
    // Zero minutes are still written after hours, so 3600s gives "1h0m0s" and not "1h0s".
    if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
    // The remainder keeps seconds and nanoseconds together. For 1h2m3.5s, secs is 3723, which
    // gives 1 hour and 62 % 60 = 2 minutes, and 3'500'000'000 is left to print as "3.5".
    appendFraction(out, u % 60'000'000'000, 9);
    out += 's';
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  // floor and not a cast, which rounds toward zero: at -1ms this gives second -1 and 999
  // milliseconds, where a cast would leave -1 milliseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  time_t t = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before the divisions, so that an offset of -12600 seconds gives 3 and
    // 30 and prints as "-03:30".
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, zone);
}

std::string FormatRecord(std::chrono::system_clock::time_point when, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "time=" + FormatTime(when);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendText(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    appendText(line, a.key());
    line += '=';
    line += a.Text();
  }
  return line;
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  int used = 0;
  // %n stores how many characters were read and doesn't count in the result, hence 2. The check at
  // that position refuses trailing text: "1:2x" stops at 3, on the 'x'. When fewer than two
  // numbers match, used is not consulted.
  if (std::sscanf(journalStream, "%llu:%llu%n", &dev, &ino, &used) != 2 ||
      journalStream[used] != '\0') {
    return false;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string_view JournalPrefix(Level level) {
  switch (level) {
    case Level::kDebug:
      return "<7>";
    case Level::kInfo:
      return "<6>";
    case Level::kWarn:
      return "<4>";
    case Level::kError:
      return "<3>";
  }
  return "<6>";
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (static_cast<int>(level) < static_cast<int>(kMinLevel)) return;
  // Looked at once: the service manager sets both before the agent starts.
  static const bool toJournal = IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
  // Formatted before the lock is taken, so threads wait only for each other's writes; lines can
  // therefore land slightly out of time order.
  std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  line += '\n';
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    // Runs with the mutex held, and the mutex is not recursive: a sink must not call Log or
    // SetLogSink itself.
    sink()(line);
  } else if (toJournal) {
    // The journal takes the prefix as the record's priority and keeps the
    // line as it is, so "journalctl -p warning" finds WARN and ERROR.
    std::string prefixed(JournalPrefix(level));
    prefixed += line;
    (void)WriteAll(STDOUT_FILENO, prefixed);
  } else {
    (void)WriteAll(STDOUT_FILENO, line);  // nowhere left to report a failure
  }
}

void SetLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace compute::base
