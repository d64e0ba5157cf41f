#include "statefile/yaml_writer.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <type_traits>

#include "text/utf8.h"

namespace compute::statefile {
namespace {

// YAML's printable set without tab and the line breaks (LF, CR, NEL, LS, PS)
// and without the byte order mark: what may stand raw in every style we write.
bool printable(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c >= 0xA0 && c <= 0xD7FF) return c != 0x2028 && c != 0x2029;
  if (c >= 0xE000 && c <= 0xFFFD) return c != 0xFEFF;
  return c >= 0x10000 && c <= 0x10FFFF;
}

// What one pass over a text finds that decides how it is written.
struct Marks {
  bool lineFeed = false;
  bool nonPrintable = false;      // a character other than the line feed needs an escape
  bool spaceBeforeBreak = false;  // " \n"
  bool colonSpace = false;        // ": "
  bool spaceHash = false;         // " #"
};

// Bytes that scan must look at: a space or number sign may begin or end a
// mark, control bytes and DEL need escapes, and bytes from 0x80 on begin a
// character to decode. Texts are mostly made of the others.
constexpr std::array<bool, 256> kScanStops = [] {
  std::array<bool, 256> stops{};
  for (size_t b = 0; b < 0x20; ++b) stops[b] = true;
  for (size_t b = 0x7F; b < 0x100; ++b) stops[b] = true;
  stops[' '] = stops['#'] = true;
  return stops;
}();

Marks scan(std::string_view text) {
  Marks m;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!kScanStops[b]) {
      ++i;
      continue;
    }
    const char prev = i > 0 ? text[i - 1] : '\0';
    if (b >= 0x80) {
      size_t len = 1;
      if (!printable(text::DecodeUTF8(text, i, len))) m.nonPrintable = true;
      i += len;
      continue;
    }
    if (b == '\n') {
      m.lineFeed = true;
      if (prev == ' ') m.spaceBeforeBreak = true;
    } else if (b == ' ') {
      if (prev == ':') m.colonSpace = true;
    } else if (b == '#') {
      if (prev == ' ') m.spaceHash = true;
    } else {
      m.nonPrintable = true;
    }
    ++i;
  }
  return m;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A set of bytes, looked up in one step.
class ByteSet {
 public:
  explicit constexpr ByteSet(std::string_view bytes) {
    for (char b : bytes) in_[static_cast<unsigned char>(b)] = true;
  }
  constexpr bool Has(char b) const { return in_[static_cast<unsigned char>(b)]; }

 private:
  std::array<bool, 256> in_{};
};

bool oneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

// Reads digits (and underscores when allowed) from s at pos; returns how many digits.
size_t digits(std::string_view s, size_t& pos, bool underscores) {
  size_t n = 0;
  while (pos < s.size() && (isDigit(s[pos]) || (underscores && s[pos] == '_'))) {
    if (s[pos] != '_') ++n;
    ++pos;
  }
  return n;
}

bool allOf(std::string_view s, std::string_view set) {
  if (s.empty()) return false;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    if (set.find(c) == std::string_view::npos) return false;
    any = true;
  }
  return any;
}

// Any number form of YAML 1.1 or 1.2: integers with sign, underscores or a
// 0x/0o/0b prefix, floats, infinities, NaN and sexagesimal numbers.
bool isNumber(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (oneOf(s, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})) return true;
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        return allOf(s.substr(2), "0123456789abcdefABCDEF");
      case 'o':
      case 'O':
        return allOf(s.substr(2), "01234567");
      case 'b':
      case 'B':
        return allOf(s.substr(2), "01");
      default:
        break;
    }
  }
  size_t pos = 0;
  size_t n = digits(s, pos, true);
  if (n > 0 && pos < s.size() && s[pos] == ':') {
    // Sexagesimal: 1:20, 190:20:30, 1:20.5.
    while (pos < s.size() && s[pos] == ':') {
      ++pos;
      size_t start = pos;
      if (digits(s, pos, false) == 0 || pos - start > 2) return false;
      if (pos - start == 2 && s[start] > '5') return false;
    }
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      digits(s, pos, true);
    }
    return pos == s.size();
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    n += digits(s, pos, true);
  }
  if (n == 0) return false;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (digits(s, pos, false) == 0) return false;
  }
  return pos == s.size();
}

// Reads between min and max digits.
bool fixedDigits(std::string_view s, size_t& pos, size_t min, size_t max) {
  size_t start = pos;
  while (pos < s.size() && pos - start < max && isDigit(s[pos])) ++pos;
  return pos - start >= min;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// A date, a date and time with a zone, or a date and time parted by spaces.
// A date and time joined by T without a zone, as our own stamps, is not one.
bool isTimestamp(std::string_view s) {
  size_t pos = 0;
  if (!fixedDigits(s, pos, 4, 4) || !expect(s, pos, '-') || !fixedDigits(s, pos, 1, 2) ||
      !expect(s, pos, '-') || !fixedDigits(s, pos, 1, 2)) {
    return false;
  }
  if (pos == s.size()) return true;
  bool joinedByT = s[pos] == 'T' || s[pos] == 't';
  if (joinedByT) {
    ++pos;
  } else {
    size_t start = pos;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos == start) return false;
  }
  if (!fixedDigits(s, pos, 1, 2) || !expect(s, pos, ':') || !fixedDigits(s, pos, 2, 2) ||
      !expect(s, pos, ':') || !fixedDigits(s, pos, 2, 2)) {
    return false;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
  }
  bool zone = false;
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
    zone = true;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    ++pos;
    if (!fixedDigits(s, pos, 1, 2)) return false;
    if (pos < s.size() && s[pos] == ':' && (++pos, !fixedDigits(s, pos, 2, 2))) return false;
    zone = true;
  }
  return pos == s.size() && (zone || !joinedByT);
}

constexpr ByteSet kWordStarts("~nNtTfFyYoO");  // of the null and boolean words
constexpr ByteSet kNumberStarts("+-._0123456789");
constexpr ByteSet kIndicators("!\"#%&'*,>@[]`{}|");

// Texts that a YAML reader would take for something other than a text.
bool readsAsOtherType(std::string_view s) {
  // The words are at most five letters long, and numbers and timestamps start
  // with one of a few characters: most texts are ruled out at once.
  if (s.size() <= 5 && !s.empty() && kWordStarts.Has(s.front()) &&
      oneOf(s, {"~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
                "FALSE", "y",    "Y",    "n",    "N",    "yes",  "Yes",  "YES",   "no",
                "No",    "NO",   "on",   "On",   "ON",   "off",  "Off",  "OFF"})) {
    return true;
  }
  if (s.empty() || !kNumberStarts.Has(s.front())) return false;
  return isNumber(s) || isTimestamp(s);
}

bool plainAllowed(std::string_view s, const Marks& m) {
  if (s.front() == ' ' || s.back() == ' ') return false;
  if (kIndicators.Has(s.front())) return false;
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || s[1] == ' ')) {
    return false;
  }
  if (m.colonSpace || s.back() == ':') return false;
  if (m.spaceHash) return false;
  // "---" or "..." at the start; compared by hand, as starts_with calls memcmp.
  return s.size() < 3 || (s[0] != '-' && s[0] != '.') || s[1] != s[0] || s[2] != s[0];
}

std::string doubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    char32_t c = text::DecodeUTF8(text, i, len);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0x00:
        out += "\\0";
        continue;
      case 0x07:
        out += "\\a";
        continue;
      case 0x08:
        out += "\\b";
        continue;
      case 0x09:
        out += "\\t";
        continue;
      case 0x0A:
        out += "\\n";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      case 0x0C:
        out += "\\f";
        continue;
      case 0x0D:
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (printable(c)) {
      out.append(text.substr(i, len));
    } else if (c <= 0xFF) {
      out += fmt::format("\\x{:02X}", static_cast<uint32_t>(c));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(c));
    }
  }
  out += '"';
  return out;
}

std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// "|" with the indicators the text needs, then its lines at the next multiple
// of 4 columns to the right of the key. Empty lines stay bare.
std::string literalBlock(std::string_view text, int keyColumn) {
  int column = (keyColumn / 4 + 1) * 4;
  size_t end = text.find_last_not_of('\n');
  std::string_view body = end == std::string_view::npos ? "" : text.substr(0, end + 1);
  size_t breaks = text.size() - body.size();
  std::string out = "|";
  // Without an indicator a reader would take a leading space for indentation.
  if (text.front() == ' ' || text.front() == '\n') out += std::to_string(column - keyColumn);
  // A text of line feeds only must be kept, as clipping would drop them all.
  if (breaks == 0) {
    out += '-';
  } else if (breaks > 1 || body.empty()) {
    out += '+';
  }
  out += '\n';
  if (!body.empty()) {
    size_t start = 0;
    while (true) {
      size_t nl = body.find('\n', start);
      std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
      if (!line.empty()) out.append(static_cast<size_t>(column), ' ').append(line);
      out += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    if (breaks > 0) --breaks;  // the first break ends the last line
  }
  out.append(breaks, '\n');
  return out;
}

// Appends "key: value" lines, remembering the first text that YAML cannot hold.
class Emitter {
 public:
  explicit Emitter(std::string& out) : out_(out) {}

  void StartRecord(size_t index) {
    index_ = index;
    out_ += "- ";
    first_ = true;
  }
  void Mapping(int column, std::string_view key) {
    line(column, key);
    out_ += ":\n";
  }
  // pathPrefix + key names the field in an error.
  void Text(int column, std::string_view key, std::string_view pathPrefix, std::string_view text) {
    if (!text::ValidUTF8(text)) {
      if (!error_) {
        error_ = Error(
            fmt::format("record {} {}{}: text is not valid UTF-8", index_ + 1, pathPrefix, key));
      }
      return;
    }
    line(column, key);
    out_ += ": ";
    out_ += EncodeText(text, column);
  }
  void OptText(int column, std::string_view key, std::string_view pathPrefix,
               const std::optional<std::string>& text) {
    if (text) {
      Text(column, key, pathPrefix, *text);
    } else {
      null(column, key);
    }
  }
  void Int(int column, std::string_view key, int64_t value) {
    line(column, key);
    out_ += fmt::format(": {}\n", value);
  }
  void OptInt(int column, std::string_view key, const std::optional<int64_t>& value) {
    if (value) {
      Int(column, key, *value);
    } else {
      null(column, key);
    }
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  void line(int column, std::string_view key) {
    // The record's first key follows its "- " on the same line.
    if (!first_) out_.append(static_cast<size_t>(column), ' ');
    first_ = false;
    out_ += key;
  }
  void null(int column, std::string_view key) {
    line(column, key);
    out_ += ": null\n";
  }

  std::string& out_;
  size_t index_ = 0;
  bool first_ = false;
  std::optional<Error> error_;
};

// Writes the members of value at column, nested ones two columns further in.
template <domain::Shaped T>
void writeObject(Emitter& e, int column, std::string_view pathPrefix, const T& value) {
  domain::ForEachField<T>([&](const auto& field) {
    const auto& member = value.*field.member;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (domain::Shaped<M>) {
      e.Mapping(column, field.yaml);
      writeObject(e, column + 2, fmt::format("{}{}.", pathPrefix, field.yaml), member);
    } else if constexpr (std::is_same_v<M, std::string>) {
      e.Text(column, field.yaml, pathPrefix, member);
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      e.OptText(column, field.yaml, pathPrefix, member);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      e.Int(column, field.yaml, member);
    } else {
      static_assert(std::is_same_v<M, std::optional<int64_t>>, "no YAML form for this member");
      e.OptInt(column, field.yaml, member);
    }
  });
}

}  // namespace

TextStyle StyleOf(std::string_view text) {
  if (text.empty() || readsAsOtherType(text)) return TextStyle::kDoubleQuoted;
  const Marks m = scan(text);
  if (m.lineFeed) {
    if (text.back() == ' ' || m.spaceBeforeBreak || m.nonPrintable) return TextStyle::kDoubleQuoted;
    return TextStyle::kLiteral;
  }
  if (m.nonPrintable) return TextStyle::kDoubleQuoted;
  if (!plainAllowed(text, m)) return TextStyle::kSingleQuoted;
  return TextStyle::kPlain;
}

std::string EncodeText(std::string_view text, int keyColumn) {
  switch (StyleOf(text)) {
    case TextStyle::kDoubleQuoted:
      return doubleQuoted(text) + "\n";
    case TextStyle::kLiteral:
      return literalBlock(text, keyColumn);
    case TextStyle::kSingleQuoted:
      return singleQuoted(text) + "\n";
    case TextStyle::kPlain:
      break;
  }
  return std::string(text) + "\n";
}

template <domain::Shaped R>
Result<std::string> MarshalList(const std::vector<R>& records) {
  if (records.empty()) return std::string("[]\n");
  std::string out;
  Emitter e(out);
  for (size_t i = 0; i < records.size(); ++i) {
    e.StartRecord(i);
    writeObject(e, 2, "", records[i]);
  }
  if (e.error()) return std::unexpected(*e.error());
  return out;
}

template Result<std::string> MarshalList(const std::vector<domain::ComputeVM>&);
template Result<std::string> MarshalList(const std::vector<domain::ComputeAttachment>&);

}  // namespace compute::statefile
