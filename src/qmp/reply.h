// Reading QMP lines without paying a document tree for every byte: a tree of
// nlohmann::json takes about 30 times its text, and QEMU's lines may be up to
// the reader's line limit (64 MiB).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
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

}  // namespace compute::qmp
