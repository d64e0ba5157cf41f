#include "statefile/fast_reader.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <type_traits>

#include "statefile/yaml_writer.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace compute::statefile {
namespace {

// The text not read yet. Each step takes exactly what it expects and says
// whether it was there.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool Done() const { return rest_.empty(); }
  std::string_view Rest() const { return rest_; }
  void Skip(size_t n) { rest_.remove_prefix(n); }

  bool Take(std::string_view s) {
    // A loop over the few bytes of a key beats a call of memcmp.
    if (rest_.size() < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (rest_[i] != s[i]) return false;
    }
    rest_.remove_prefix(s.size());
    return true;
  }
  bool Indent(size_t n) {
    if (rest_.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (rest_[i] != ' ') return false;
    }
    rest_.remove_prefix(n);
    return true;
  }
  // The rest of the line without its line break; false when no break ends it.
  bool Line(std::string_view& line) {
    size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) return false;
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// What fmt writes for an int64_t: "0", or digits without a leading zero after
// an optional "-".
bool writtenInt(std::string_view s, int64_t& out) {
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return false;
  if (digits[0] == '0' && s.size() != 1) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Where the first a, b or c stands in s, or npos: a plain loop, as
// find_first_of asks memchr about every byte.
size_t findAny(std::string_view s, char a, char b, char c) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == a || s[i] == b || s[i] == c) return i;
  }
  return std::string_view::npos;
}

// A double-quoted text on one line with the escapes the writer uses.
bool doubleQuoted(Cursor& c, std::string& out) {
  c.Skip(1);
  while (true) {
    std::string_view rest = c.Rest();
    size_t i = findAny(rest, '"', '\\', '\n');
    if (i == std::string_view::npos || rest[i] == '\n') return false;
    out.append(rest.substr(0, i));
    c.Skip(i + 1);
    if (rest[i] == '"') break;
    rest = c.Rest();
    if (rest.empty()) return false;
    char e = rest[0];
    c.Skip(1);
    uint32_t code = 0;
    switch (e) {
      case '"':
      case '\\':
        out += e;
        continue;
      case '0':
        code = 0x00;
        break;
      case 'a':
        code = 0x07;
        break;
      case 'b':
        code = 0x08;
        break;
      case 't':
        code = 0x09;
        break;
      case 'n':
        code = 0x0A;
        break;
      case 'v':
        code = 0x0B;
        break;
      case 'f':
        code = 0x0C;
        break;
      case 'r':
        code = 0x0D;
        break;
      case 'e':
        code = 0x1B;
        break;
      case 'N':
        code = 0x85;
        break;
      case 'L':
        code = 0x2028;
        break;
      case 'P':
        code = 0x2029;
        break;
      case 'x':
      case 'u': {
        size_t n = e == 'x' ? 2 : 4;
        if (!text::ReadHex(c.Rest(), n, code, text::HexCase::kUpper)) return false;
        c.Skip(n);
        break;
      }
      default:
        return false;
    }
    if (!text::AppendUTF8(out, code)) return false;
  }
  return c.Take("\n");
}

// A single-quoted text on one line.
bool singleQuoted(Cursor& c, std::string& out) {
  c.Skip(1);
  while (true) {
    std::string_view rest = c.Rest();
    size_t i = findAny(rest, '\'', '\n', '\n');
    if (i == std::string_view::npos || rest[i] == '\n') return false;
    out.append(rest.substr(0, i));
    if (rest.substr(i).starts_with("''")) {
      out += '\'';
      c.Skip(i + 2);
      continue;
    }
    c.Skip(i + 1);
    break;
  }
  return c.Take("\n");
}

// A literal block for a key at keyColumn: the header, then its lines up to the
// first one indented less than the block.
bool literalBlock(Cursor& c, int keyColumn, std::string& out) {
  std::string_view header;
  if (!c.Line(header)) return false;
  header.remove_prefix(1);
  size_t indent = 0;  // unknown until the first line with text
  if (!header.empty() && header[0] >= '1' && header[0] <= '9') {
    indent = static_cast<size_t>(keyColumn) + static_cast<size_t>(header[0] - '0');
    header.remove_prefix(1);
  }
  char chomp = ' ';
  if (header == "-" || header == "+") {
    chomp = header[0];
  } else if (!header.empty()) {
    return false;
  }
  while (!c.Done()) {
    std::string_view rest = c.Rest();
    if (rest[0] == '\n') {
      out += '\n';
      c.Skip(1);
      continue;
    }
    size_t spaces = rest.find_first_not_of(' ');
    if (spaces == std::string_view::npos) return false;
    if (indent == 0) {
      if (spaces <= static_cast<size_t>(keyColumn)) break;
      indent = spaces;
    }
    if (spaces < indent) break;
    std::string_view line;
    if (!c.Line(line)) return false;
    out.append(line.substr(indent));
    out += '\n';
  }
  if (chomp != '+') {
    size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos) {
      out.clear();
    } else {
      out.resize(chomp == '-' ? end + 1 : end + 2);
    }
  }
  return true;
}

bool printableASCII(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// A text after "key: ", up to and including the line break(s) that end it:
// only when the writer gives the text it stands for exactly these bytes.
bool readText(Cursor& c, int keyColumn, std::string& out) {
  const std::string_view start = c.Rest();
  if (start.empty()) return false;
  bool decoded = false;
  switch (start[0]) {
    case '"':
      decoded = doubleQuoted(c, out);
      break;
    case '\'':
      decoded = singleQuoted(c, out);
      break;
    case '|':
      decoded = literalBlock(c, keyColumn, out);
      break;
    default: {
      std::string_view line;
      if (!c.Line(line) || StyleOf(line) != TextStyle::kPlain) return false;
      out.assign(line);
      return true;
    }
  }
  if (!decoded) return false;
  const std::string_view source = start.substr(0, start.size() - c.Rest().size());
  // The writer puts printable ASCII inside double quotes as it is, so a text
  // of nothing else, without escapes, needs only the choice of the style
  // checked rather than the whole text written again.
  if (start[0] == '"' && source.size() == out.size() + 3 && printableASCII(out)) {
    return StyleOf(out) == TextStyle::kDoubleQuoted;
  }
  return text::ValidUTF8(out) && EncodeText(out, keyColumn) == source;
}

bool readValue(Cursor& c, int keyColumn, std::string& out) { return readText(c, keyColumn, out); }

bool readValue(Cursor& c, int keyColumn, std::optional<std::string>& out) {
  if (c.Take("null\n")) return true;  // out stays absent
  return readText(c, keyColumn, out.emplace());
}

bool readValue(Cursor& c, int /*keyColumn*/, int64_t& out) {
  std::string_view line;
  return c.Line(line) && writtenInt(line, out);
}

bool readValue(Cursor& c, int /*keyColumn*/, std::optional<int64_t>& out) {
  if (c.Take("null\n")) return true;  // out stays absent
  std::string_view line;
  return c.Line(line) && writtenInt(line, out.emplace());
}

// Reads the fields of obj in its table's order, keys at column, nested
// mappings two columns further in. first: the next key follows a "- " on
// its line instead of standing at its column.
template <domain::Shaped T>
bool readObject(Cursor& c, int column, bool& first, T& obj) {
  bool ok = true;
  domain::ForEachField<T>([&](const auto& field) {
    if (!ok) return;
    if (first) {
      first = false;
    } else if (!c.Indent(static_cast<size_t>(column))) {
      ok = false;
      return;
    }
    if (!c.Take(field.yaml)) {
      ok = false;
      return;
    }
    auto& member = obj.*field.member;
    if constexpr (domain::Shaped<std::remove_cvref_t<decltype(member)>>) {
      ok = c.Take(":\n") && readObject(c, column + 2, first, member);
    } else {
      ok = c.Take(": ") && readValue(c, column, member);
    }
  });
  return ok;
}

}  // namespace

template <domain::Shaped R>
std::optional<std::vector<R>> ReadWrittenList(std::string_view text) {
  if (text == "[]\n") return std::vector<R>();
  if (text.empty()) return std::nullopt;
  Cursor c(text);
  std::vector<R> out;
  while (!c.Done()) {
    if (!c.Take("- ")) return std::nullopt;
    bool first = true;
    if (!readObject(c, 2, first, out.emplace_back())) return std::nullopt;
    if (out.size() == 1) {
      // Records of one file are about the same size: room for as many more
      // as the first one's size suggests saves most of the regrowing. Every
      // record holds all its keys, so this stays within a small multiple of
      // the text's size.
      const size_t firstSize = text.size() - c.Rest().size();
      out.reserve(text.size() / firstSize + 1);
    }
  }
  return out;
}

template std::optional<std::vector<domain::ComputeVM>> ReadWrittenList(std::string_view);
template std::optional<std::vector<domain::ComputeAttachment>> ReadWrittenList(std::string_view);

}  // namespace compute::statefile
