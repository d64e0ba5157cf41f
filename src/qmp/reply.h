// Reading QMP lines, and judging replies, the one place that does. Lines are
// read without paying a document tree for every byte: a tree of
// nlohmann::json takes about 30 times its text, and QEMU's lines may be up to
// the reader's line limit (64 MiB).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace compute::qmp {

// The largest reply read into a document. Real replies are a few KiB; a
// larger one reads as no JSON at all.
inline constexpr size_t kMaxDocumentBytes = size_t{1} << 20;

// What one line is: not JSON (or empty), an asynchronous event (an object
// with an "event" member), or anything else, a reply. Found by a scan of the
// line that keeps no more than the token it is at, so a line of any length
// costs about its own size once.
enum class LineKind { kSkip, kEvent, kReply };
LineKind SortLine(std::string_view line);

// reply as a document, or a discarded value (is_discarded()) when it is no
// single JSON value or is longer than kMaxDocumentBytes.
nlohmann::json ParseReply(std::string_view reply);

// The word "error" in its double quotes. A reply that holds it anywhere, even
// in a value (a return text of just "error"), is a refusal: Connect,
// ExecuteSequence and the attachment steps promise that.
inline constexpr std::string_view kErrorMarker = "\"error\"";

// Whether reply holds the error marker.
bool HasErrorMarker(std::string_view reply);

// One reply, read once for whoever judges it. QEMU answers a command with
// {"return": <value>} or {"error": {"class": <text>, "desc": <text>}}.
struct Reply {
  std::string_view Text = {};  // as received; the Reply borrows it
  nlohmann::json Doc = {};     // ParseReply(Text)
  bool Marked = false;         // HasErrorMarker(Text)
  bool HasError = false;       // Doc is an object with an "error" member that is not null
  // error.class and error.desc when they are texts; empty otherwise.
  std::string Class = {};
  std::string Desc = {};
  // Why the error member is not a record of texts ("error: expected an object,
  // got string", "error.class: expected a string, got number"); empty when it is.
  std::string ErrorProblem = {};
  // The "return" member when it is a text: what the human monitor printed.
  std::optional<std::string> Printed = {};

  // Whether QEMU refused the command: an error member, or the error marker.
  bool Refused() const { return HasError || Marked; }

  // Whether a refusal says that the object asked for is not there. The class
  // judges first: DeviceNotFound is absent; a GenericError is read by its desc,
  // which must hold one of words. A refusal without a class to read (an error
  // that is no record, the marker in a return value, a line too long to read)
  // is read by its whole text instead, the class name included, for it is all
  // QEMU gives then.
  bool Absent(std::initializer_list<std::string_view> words) const;

  // Whether a refusal says one of words: in a GenericError's desc, or, for a
  // refusal without a class, anywhere in its text.
  bool Says(std::initializer_list<std::string_view> words) const;
};

// Reads text; never fails: what cannot be read is left empty.
Reply ReadReply(std::string_view text);

}  // namespace compute::qmp
