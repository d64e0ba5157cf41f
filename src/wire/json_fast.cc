// The quick JSON reader: one strict pass over the bytes straight into the
// records, walking their Shape tables. It gives up (nullopt) on anything out of
// the ordinary, and the full reader then decides, so both always agree.
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "text/fold.h"
#include "text/hex.h"
#include "text/json_string.h"
#include "text/utf8.h"
#include "wire/json_paths.h"

namespace compute::wire::json_paths {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;
using domain::ForEachField;
using domain::Shaped;

// Deeper nesting in an ignored member is left to the full reader, which has no
// recursion to overflow.
constexpr int kMaxSkipDepth = 64;

// Sets every field of obj to its zero value, as a new record has them, but
// keeps the storage its texts hold for the next values.
template <Shaped T>
void Clear(T& obj) {
  ForEachField<T>([&](const auto& field) {
    auto& member = obj.*field.member;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<M, std::string>) {
      member.clear();
    } else if constexpr (Shaped<M>) {
      Clear(member);
    } else {
      member = M{};
    }
  });
}

template <typename R>
class Scanner {
 public:
  Scanner(std::string_view body, size_t maxRecords)
      : p_(body.data()), end_(body.data() + body.size()), maxRecords_(maxRecords) {}

  // The body is the value alone, white space around it allowed. The records
  // go into records, whose first ones (and their texts' storage) are reused;
  // false leaves records holding an unspecified list.
  bool List(std::vector<R>& records) {
    size_t n = 0;
    // The record at n, cleared: a kept one, or a new one at the end.
    auto next = [&]() -> R& {
      if (n < records.size()) {
        Clear(records[n]);
        return records[n++];
      }
      ++n;
      return records.emplace_back();
    };
    auto finish = [&] {
      if (!atEnd()) return false;
      records.resize(n);
      return true;
    };
    skipSpace();
    if (literal("null")) return finish();
    if (!consume('[')) return false;
    skipSpace();
    if (consume(']')) return finish();
    while (true) {
      skipSpace();
      if (n >= maxRecords_) return false;
      if (literal("null")) {
        next();
      } else if (consume('{')) {
        if (!object(next())) return false;
      } else {
        return false;
      }
      skipSpace();
      if (consume(']')) return finish();
      if (!consume(',')) return false;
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
        // The length first: most fields are ruled out without a call.
        if (!found && key.size() == field.json.size() && text::EqualFoldASCII(key, field.json)) {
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
    p_ += text::PlainRun(p_, end_);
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
    if (peek() == '"') return string(out ? &*out : &out.emplace());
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
      Clear(out);
      return true;
    }
    if (!consume('{')) return false;
    Clear(out);
    return object(out);
  }

  // A JSON string into out (when not null): well-formed UTF-8, the usual
  // escapes, surrogates only in pairs, no raw control characters.
  bool string(std::string* out) {
    if (!consume('"')) return false;
    if (out != nullptr) out->clear();
    while (true) {
      const char* begin = p_;
      p_ += text::PlainRun(p_, end_);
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
        const int n = text::SequenceLength(p_, end_);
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
        // code is neither a surrogate nor above U+10FFFF: every encoding succeeds.
        return out == nullptr || text::AppendUTF8(*out, code);
      }
      default:
        return false;
    }
    ++p_;
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  int hex4() {
    uint32_t v = 0;
    if (!text::ReadHex(std::string_view(p_, end_ - p_), 4, v)) return -1;
    p_ += 4;
    return static_cast<int>(v);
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
bool DecodeFastInto(std::string_view body, std::vector<R>& records, size_t maxRecords) {
  return Scanner<R>(body, maxRecords).List(records);
}

template <Shaped R>
std::optional<std::vector<R>> DecodeFast(std::string_view body, size_t maxRecords) {
  std::vector<R> records;
  if (!DecodeFastInto(body, records, maxRecords)) return std::nullopt;
  return records;
}

template bool DecodeFastInto(std::string_view, std::vector<ComputeVM>&, size_t);
template bool DecodeFastInto(std::string_view, std::vector<ComputeAttachment>&, size_t);
template std::optional<std::vector<ComputeVM>> DecodeFast(std::string_view, size_t);
template std::optional<std::vector<ComputeAttachment>> DecodeFast(std::string_view, size_t);

}  // namespace compute::wire::json_paths
