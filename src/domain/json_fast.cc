// The quick JSON reader: one strict pass over the bytes straight into the
// records, walking their Shape tables. It gives up (nullopt) on anything out of
// the ordinary, and the full reader then decides, so both always agree.
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "domain/json_bytes.h"
#include "domain/json_paths.h"

namespace compute::domain::json_paths {
namespace {

// Deeper nesting in an ignored member is left to the full reader, which has no
// recursion to overflow.
constexpr int kMaxSkipDepth = 64;

// Whether every key of T's table (and of the records it nests) is spelt in
// ASCII letters alone, as sameLetters needs.
template <Shaped T>
constexpr bool lettersOnly() {
  bool ok = true;
  ForEachField<T>([&](const auto& field) {
    for (char c : field.json) ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    using M = typename std::remove_cvref_t<decltype(field)>::Member;
    if constexpr (Shaped<M>) ok = ok && lettersOnly<M>();
  });
  return ok;
}

// Whether key spells name (ASCII letters, as long as key) in any letter case:
// for a letter, the two cases differ in bit 5 alone. A key with non-ASCII
// bytes (two of which fold onto key letters) never comes here.
bool sameLetters(std::string_view key, std::string_view name) {
  for (size_t i = 0; i < key.size(); ++i) {
    if ((key[i] | 0x20) != (name[i] | 0x20)) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <typename R>
class Scanner {
  static_assert(lettersOnly<R>(), "keys of letters only, or sameLetters must change");

 public:
  Scanner(std::string_view body, size_t maxRecords)
      : p_(body.data()), end_(body.data() + body.size()), maxRecords_(maxRecords) {}

  // The body is the value alone, white space around it allowed.
  std::optional<std::vector<R>> List() {
    skipSpace();
    if (literal("null")) {
      if (!atEnd()) return std::nullopt;
      return std::vector<R>{};
    }
    if (!consume('[')) return std::nullopt;
    std::vector<R> records;
    skipSpace();
    if (consume(']')) {
      if (!atEnd()) return std::nullopt;
      return records;
    }
    while (true) {
      skipSpace();
      if (records.size() >= maxRecords_) return std::nullopt;
      if (literal("null")) {
        records.emplace_back();
      } else if (consume('{')) {
        if (!object(records.emplace_back())) return std::nullopt;
      } else {
        return std::nullopt;
      }
      skipSpace();
      if (consume(']')) {
        if (!atEnd()) return std::nullopt;
        return records;
      }
      if (!consume(',')) return std::nullopt;
    }
  }

 private:
  char peek() const { return p_ < end_ ? *p_ : '\0'; }

  bool consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Nothing but white space is left.
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  // After '{': the members, into obj by its table, through the closing '}'.
  template <Shaped T>
  bool object(T& obj) {
    skipSpace();
    if (consume('}')) return true;
    while (true) {
      skipSpace();
      std::string_view key;
      if (!plainKey(key)) return false;
      skipSpace();
      if (!consume(':')) return false;
      skipSpace();
      bool found = false;
      bool ok = true;
      ForEachField<T>([&](const auto& field) {
        if (!found && key.size() == field.json.size() && sameLetters(key, field.json)) {
          found = true;
          ok = value(obj.*field.member);
        }
      });
      if (!found) ok = skipValue(0);
      if (!ok) return false;
      skipSpace();
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }

  // A key of printable ASCII without escapes, as every key of the tables is.
  bool plainKey(std::string_view& key) {
    if (!consume('"')) return false;
    const char* begin = p_;
    p_ += json_bytes::PlainRun(p_, end_);
    if (p_ == end_ || *p_ != '"') return false;
    key = std::string_view(begin, p_ - begin);
    ++p_;
    return true;
  }

  bool value(std::string& out) {
    if (peek() == '"') return string(&out);
    if (!literal("null")) return false;
    out.clear();
    return true;
  }

  bool value(std::optional<std::string>& out) {
    if (peek() == '"') return string(&out.emplace());
    if (!literal("null")) return false;
    out.reset();
    return true;
  }

  bool value(int64_t& out) {
    if (literal("null")) {
      out = 0;
      return true;
    }
    return integer(out);
  }

  bool value(std::optional<int64_t>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    int64_t v = 0;
    if (!integer(v)) return false;
    out = v;
    return true;
  }

  // A repeated nested record replaces the earlier one whole.
  template <Shaped T>
  bool value(T& out) {
    if (literal("null")) {
      out = {};
      return true;
    }
    if (!consume('{')) return false;
    out = {};
    return object(out);
  }

  // A JSON string into out (when not null): well-formed UTF-8, the usual
  // escapes, surrogates only in pairs, no raw control characters.
  bool string(std::string* out) {
    if (!consume('"')) return false;
    if (out != nullptr) out->clear();
    while (true) {
      const char* begin = p_;
      p_ += json_bytes::PlainRun(p_, end_);
      if (out != nullptr) out->append(begin, p_ - begin);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        const int n = json_bytes::Sequence(p_, end_);
        if (n < 0) return false;
        if (out != nullptr) out->append(p_, n);
        p_ += n;
      } else {
        return false;  // a raw control character
      }
    }
  }

  bool escape(std::string* out) {
    ++p_;  // the backslash
    char c = peek();
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        ++p_;
        int cp = hex4();
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        uint32_t code = static_cast<uint32_t>(cp);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!literal("\\u")) return false;
          int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
        }
        if (out != nullptr) appendUTF8(*out, code);
        return true;
      }
      default:
        return false;
    }
    ++p_;
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hexValue(p_[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  // An integer literal within 64 bits; fractions, exponents and larger
  // literals are the full reader's to refuse.
  bool integer(int64_t& out) {
    const bool negative = consume('-');
    uint64_t magnitude = 0;
    if (!digits(magnitude)) return false;
    const uint64_t limit =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return false;
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
  }

  // The digits of a number without fraction or exponent and of at most 19
  // digits (so that the sum cannot wrap), into value.
  bool digits(uint64_t& value) {
    const char* begin = p_;
    if (peek() == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        value = value * 10 + static_cast<uint64_t>(*p_ - '0');
        ++p_;
        if (p_ - begin > 19) return false;
      }
      if (p_ == begin) return false;
    }
    const char next = peek();
    return !(next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9'));
  }

  // Any value of an ignored member, checked as strictly as the full reader
  // checks it.
  bool skipValue(int depth) {
    if (depth >= kMaxSkipDepth) return false;
    switch (peek()) {
      case '"':
        return string(nullptr);
      case '{': {
        ++p_;
        skipSpace();
        if (consume('}')) return true;
        while (true) {
          skipSpace();
          if (!string(nullptr)) return false;
          skipSpace();
          if (!consume(':')) return false;
          skipSpace();
          if (!skipValue(depth + 1)) return false;
          skipSpace();
          if (consume('}')) return true;
          if (!consume(',')) return false;
        }
      }
      case '[': {
        ++p_;
        skipSpace();
        if (consume(']')) return true;
        while (true) {
          skipSpace();
          if (!skipValue(depth + 1)) return false;
          skipSpace();
          if (consume(']')) return true;
          if (!consume(',')) return false;
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        consume('-');
        uint64_t ignored = 0;
        return digits(ignored);
      }
    }
  }

  const char* p_;
  const char* end_;
  size_t maxRecords_;
};

}  // namespace

template <Shaped R>
std::optional<std::vector<R>> DecodeFast(std::string_view body, size_t maxRecords) {
  return Scanner<R>(body, maxRecords).List();
}

template std::optional<std::vector<ComputeVM>> DecodeFast(std::string_view, size_t);
template std::optional<std::vector<ComputeAttachment>> DecodeFast(std::string_view, size_t);

}  // namespace compute::domain::json_paths
