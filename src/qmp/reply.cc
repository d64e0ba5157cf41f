/*
 * Sorts QMP lines and reads a reply into a record that can be judged as a refusal. SortLine runs a
 * SAX scan whose handler keeps only a depth and two flags, so no tree is built. ReadReply parses
 * within the size bound, searches the raw text for the error marker, and fills the error and
 * printed fields only when the document is an object. Absent and Says judge from those fields and
 * turn to the raw text when no class was read, so that text must outlive the Reply.
 */
#include "qmp/reply.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace compute::qmp {
namespace {

using json = nlohmann::json;

// Notes whether the top-level object has an "event" member; every value is
// seen once and dropped.
class TopKeys final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Only a value opened at depth 0 is the line's own. In [{"event": "x"}] the array takes depth
    // 0 and the object opens at depth 1, so object_ stays false.
    if (depth_ == 0) object_ = true;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // start_object has already counted the enclosing object, so its own keys arrive at depth 1;
    // the inner key of {"return": {"event": "x"}} arrives at depth 2 and is ignored.
    if (depth_ == 1 && k == "event") event_ = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // False stops the scan and makes sax_parse return false, which SortLine turns into kSkip, even
    // if an event key was seen before the bad byte.
    return false;
  }

  bool Event() const { return object_ && event_; }

 private:
  size_t depth_ = 0;
  bool object_ = false;
  bool event_ = false;
};

bool holdsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Reads the error member of doc into r: its class and desc, or the first
// member that is not of its type.
void readError(const json& doc, Reply& r) {
  auto err = doc.find("error");
  if (err == doc.end() || err->is_null()) return;
  r.HasError = true;
  if (!err->is_object()) {
    r.ErrorProblem = fmt::format("error: expected an object, got {}", err->type_name());
    return;
  }
  for (auto [name, out] : {std::pair{"class", &r.Class}, std::pair{"desc", &r.Desc}}) {
    auto it = err->find(name);
    if (it == err->end() || it->is_null()) continue;
    if (!it->is_string()) {
      r.ErrorProblem = fmt::format("error.{}: expected a string, got {}", name, it->type_name());
      // A class read before a bad desc is dropped as well, so Absent and Says judge such a record
      // by its whole text.
      r.Class.clear();
      r.Desc.clear();
      return;
    }
    *out = it->get<std::string>();
  }
}

}  // namespace

LineKind SortLine(std::string_view line) {
  if (line.empty()) return LineKind::kSkip;
  TopKeys keys;
  try {
    if (!json::sax_parse(line.begin(), line.end(), &keys)) return LineKind::kSkip;
  } catch (const json::exception&) {
    return LineKind::kSkip;
  }
  return keys.Event() ? LineKind::kEvent : LineKind::kReply;
}

json ParseReply(std::string_view reply) {
  if (reply.size() > kMaxDocumentBytes) return json(json::value_t::discarded);
  try {
    return json::parse(reply, nullptr, /*allow_exceptions=*/false);
  } catch (const json::exception&) {
    return json(json::value_t::discarded);
  }
}

bool HasErrorMarker(std::string_view reply) {
  return reply.find(kErrorMarker) != std::string_view::npos;
}

Reply ReadReply(std::string_view text) {
  Reply r{.Text = text, .Doc = ParseReply(text), .Marked = HasErrorMarker(text)};
  // Marked is already set from the text, so a reply that is too long or no object can still be a
  // refusal.
  if (!r.Doc.is_object()) return r;
  readError(r.Doc, r);
  auto ret = r.Doc.find("return");
  if (ret != r.Doc.end() && ret->is_string()) r.Printed = ret->get<std::string>();
  return r;
}

bool Reply::Absent(std::initializer_list<std::string_view> words) const {
  if (!Refused()) return false;
  if (Class.empty()) return holdsAny(Text, {"DeviceNotFound"}) || holdsAny(Text, words);
  if (Class == "DeviceNotFound") return true;
  return Class == "GenericError" && holdsAny(Desc, words);
}

bool Reply::Says(std::initializer_list<std::string_view> words) const {
  if (!Refused()) return false;
  if (Class.empty()) return holdsAny(Text, words);
  return Class == "GenericError" && holdsAny(Desc, words);
}

}  // namespace compute::qmp
