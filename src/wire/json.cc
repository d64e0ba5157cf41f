#include "wire/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "text/json_string.h"
#include "wire/json_paths.h"

namespace compute::wire {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;
using domain::ForEachField;
using domain::Omit;
using domain::Shaped;

// The report being written: one buffer, filled through a raw pointer. Room
// is asked for before each piece; the first size is meant to be enough.
class Writer {
 public:
  // Writes over buf, keeping its storage when that is large enough.
  Writer(std::string& buf, size_t size) : buf_(buf) {
    buf_.clear();
    grow(size);
  }

  // Room for n more bytes.
  void Reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(std::max(2 * buf_.size(), used() + n));
  }
  void Put(char c) { *p_++ = c; }
  void Put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void PutInteger(int64_t v) { p_ = std::to_chars(p_, end_, v).ptr; }

  // Cuts the buffer to what was written.
  void Finish() { buf_.resize(used()); }

 private:
  size_t used() const { return static_cast<size_t>(p_ - buf_.data()); }

  // Out of line, so that Reserve, called for every piece, stays small.
  [[gnu::noinline]] void grow(size_t size) {
    const size_t kept = buf_.empty() ? 0 : used();
    // Every byte is written before it is read, so the new room need not be cleared.
    buf_.resize_and_overwrite(size, [](char*, size_t n) { return n; });
    p_ = buf_.data() + kept;
    end_ = buf_.data() + buf_.size();
  }

  std::string& buf_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

template <Shaped T>
void writeObject(Writer& out, const T& value);

template <typename M>
void writeValue(Writer& out, const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    text::WriteJSONString(out, v);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    out.Reserve(20);
    out.PutInteger(v);
  } else {
    static_assert(Shaped<M>, "a field is a text, an integer, an optional of one, or a record");
    writeObject(out, v);
  }
}

// The object of a shaped value, members in table order, each left out as its
// table line says.
template <Shaped T>
void writeObject(Writer& out, const T& value) {
  out.Reserve(1);
  out.Put('{');
  bool first = true;
  ForEachField<T>([&](const auto& field) {
    const auto& member = value.*field.member;
    using M = std::remove_cvref_t<decltype(member)>;
    auto writeMember = [&](const auto& v) {
      out.Reserve(field.json.size() + 4);
      if (!first) out.Put(',');
      first = false;
      out.Put('"');
      out.Put(field.json);  // table keys are plain ASCII: nothing to escape
      out.Put("\":");
      writeValue(out, v);
    };
    if constexpr (requires { member.has_value(); }) {
      static_assert(!Shaped<typename M::value_type>);
      if (member) writeMember(*member);
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (field.omit != Omit::kIfEmpty || !member.empty()) writeMember(member);
    } else {
      writeMember(member);
    }
  });
  out.Reserve(1);
  out.Put('}');
}

// The bytes a value takes unless its texts need escapes (an upper bound
// then), so that the report is written into one allocation.
template <Shaped T>
size_t sizeHint(const T& value) {
  size_t n = 2;
  ForEachField<T>([&](const auto& field) {
    const auto& member = value.*field.member;
    using M = std::remove_cvref_t<decltype(member)>;
    n += field.json.size() + 4;
    if constexpr (requires { member.has_value(); }) {
      if constexpr (std::is_same_v<typename M::value_type, std::string>) {
        n += member ? member->size() + 2 : 0;
      } else {
        n += 20;
      }
    } else if constexpr (std::is_same_v<M, std::string>) {
      n += member.size() + 2;
    } else if constexpr (std::is_same_v<M, int64_t>) {
      n += 20;
    } else {
      n += sizeHint(member);
    }
  });
  return n;
}

}  // namespace

template <Shaped R>
Result<> DecodeListInto(std::string_view body, std::vector<R>& records, size_t maxRecords) {
  // The usual list goes through the quick scanner; whatever it leaves (every
  // error among them) is read again by the full reader, which alone words the
  // errors.
  if (json_paths::DecodeFastInto<R>(body, records, maxRecords)) return {};
  Result<std::vector<R>> full = json_paths::DecodeFull<R>(body, maxRecords);
  if (!full) return std::unexpected(full.error());
  records = std::move(*full);
  return {};
}

template <Shaped R>
Result<std::vector<R>> DecodeList(std::string_view body, size_t maxRecords) {
  std::vector<R> records;
  if (Result<> decoded = DecodeListInto(body, records, maxRecords); !decoded) {
    return std::unexpected(decoded.error());
  }
  return records;
}

template <Shaped R>
Result<> EncodeListInto(std::span<const R> records, std::string& buf) {
  size_t size = 2;
  for (const R& r : records) size += sizeHint(r) + 1;
  Writer out(buf, size);
  out.Put('[');
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      out.Reserve(1);
      out.Put(',');
    }
    writeObject(out, records[i]);
  }
  out.Reserve(1);
  out.Put(']');
  out.Finish();
  return {};
}

template <Shaped R>
Result<std::string> EncodeList(std::span<const R> records) {
  std::string out;
  if (Result<> encoded = EncodeListInto(records, out); !encoded) {
    return std::unexpected(encoded.error());
  }
  return out;
}

template Result<> DecodeListInto(std::string_view, std::vector<ComputeVM>&, size_t);
template Result<> DecodeListInto(std::string_view, std::vector<ComputeAttachment>&, size_t);
template Result<std::vector<ComputeVM>> DecodeList(std::string_view, size_t);
template Result<std::vector<ComputeAttachment>> DecodeList(std::string_view, size_t);
template Result<> EncodeListInto(std::span<const ComputeVM>, std::string&);
template Result<> EncodeListInto(std::span<const ComputeAttachment>, std::string&);
template Result<std::string> EncodeList(std::span<const ComputeVM>);
template Result<std::string> EncodeList(std::span<const ComputeAttachment>);

}  // namespace compute::wire
