#include "qmp/reply.h"

#include <string>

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
    if (depth_ == 0) object_ = true;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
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
    return false;
  }

  bool Event() const { return object_ && event_; }

 private:
  size_t depth_ = 0;
  bool object_ = false;
  bool event_ = false;
};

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

}  // namespace compute::qmp
