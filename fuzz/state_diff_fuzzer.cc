// The quick state-file reader against the libyaml one, for both record kinds.
// On any bytes the quick reader declines or gives exactly the records the full
// reader gives, and then the bytes are exactly what the writer writes for
// them. The same bytes, cut into texts, also make records that the writer
// writes and the quick reader must read back without declining, and whose
// written text, changed in a few bytes, goes to both readers again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "statefile/fast_reader.h"
#include "statefile/yaml_reader.h"
#include "statefile/yaml_writer.h"

namespace {

using compute::Result;
using compute::domain::ComputeAttachment;
using compute::domain::ComputeVM;
using compute::fuzz::Check;

template <typename R>
void sameAsFull(std::string_view text) {
  std::optional<std::vector<R>> quick = compute::statefile::ReadWrittenList<R>(text);
  if (!quick) return;
  Result<std::vector<R>> full = compute::statefile::UnmarshalListFull<R>(text);
  Check(full.has_value(), "the full reader reads what the quick one read");
  Check(*full == *quick, "both readers give the same records");
  Result<std::string> written = compute::statefile::MarshalList(*quick);
  Check(written.has_value() && *written == text, "the quick reader takes only the writer's bytes");
}

// Cuts text at each 0x1E byte, a separator no seed needs inside a text.
std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\x1e', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The texts and numbers of records, drawn from the pieces in turn.
class Draw {
 public:
  explicit Draw(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // At most 512 bytes, as every field of two records draws a text and
  // libyaml under the sanitizers is slow on long files.
  std::string Text() { return pieces_[next_++ % pieces_.size()].substr(0, 512); }
  std::optional<std::string> OptText() {
    std::string t = Text();
    if (t.size() % 5 == 4) return std::nullopt;
    return t;
  }
  int64_t Int() {
    constexpr std::array<int64_t, 7> kValues = {0,
                                                -1,
                                                1,
                                                std::numeric_limits<int64_t>::min(),
                                                2048,
                                                7,
                                                std::numeric_limits<int64_t>::max()};
    return kValues[(pieces_[next_ % pieces_.size()].size() + next_) % kValues.size()];
  }
  std::optional<int64_t> OptInt() {
    if (pieces_[next_ % pieces_.size()].size() % 3 == 2) return std::nullopt;
    return Int();
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

ComputeVM drawVM(Draw& d) {
  ComputeVM vm;
  vm.Spec = {.Name = d.Text(),
             .MemoryMb = d.Int(),
             .CPUCores = d.Int(),
             .Login = d.Text(),
             .Password = d.Text()};
  vm.Status.ID = d.Text();
  vm.Status.MemoryMb = d.OptInt();
  vm.Status.CPUCores = d.OptInt();
  vm.Status.Port = d.OptInt();
  vm.Status.CreatedAt = d.Text();
  vm.Status.UpdatedAt = d.Text();
  vm.Status.Phase = d.Text();
  vm.OwnerID = d.Text();
  return vm;
}

ComputeAttachment drawAttachment(Draw& d) {
  ComputeAttachment a;
  a.Spec = {.VMID = d.Text(),
            .DiskID = d.Text(),
            .DeviceName = d.OptText(),
            .DeletedAt = d.OptText(),
            .DevicePath = d.OptText()};
  a.Status = {.ID = d.Text(), .CreatedAt = d.Text(), .UpdatedAt = d.Text(), .Phase = d.Text()};
  a.OwnerID = d.Text();
  return a;
}

// The written text with a few bytes changed, put in or taken out, where and
// as the input's last bytes say: texts a step away from the writer's layout,
// which the quick reader must decline or read exactly as the full one.
template <typename R>
void nearWritten(std::string text, std::string_view input) {
  constexpr std::string_view kBytes = " \n\t\r'\"#:-|+>\\0a~[{&*!%@`\x85";
  for (size_t k = 0; k + 3 <= input.size() && k < 3 * 4; k += 3) {
    const auto* b = reinterpret_cast<const uint8_t*>(input.data() + input.size() - k - 3);
    const size_t pos = ((size_t{b[0]} << 8) | b[1]) % (text.size() + 1);
    const char byte = kBytes[(b[2] / 3) % kBytes.size()];
    switch (b[2] % 3) {
      case 0:
        if (pos < text.size()) text[pos] = byte;
        break;
      case 1:
        text.insert(pos, 1, byte);
        break;
      default:
        if (pos < text.size()) text.erase(pos, 1);
        break;
    }
    sameAsFull<R>(text);
  }
}

// Two records, so that a block scalar must end before the next one.
template <typename R>
void writtenReadsBack(const std::vector<std::string>& texts, std::string_view input,
                      R (*draw)(Draw&)) {
  Draw d(texts);
  std::vector<R> records = {draw(d), draw(d)};
  Result<std::string> text = compute::statefile::MarshalList(records);
  if (!text) return;  // a text that is not UTF-8
  std::optional<std::vector<R>> quick = compute::statefile::ReadWrittenList<R>(*text);
  Check(quick.has_value(), "the quick reader takes what the writer writes");
  Check(*quick == records, "the quick reader reads written records back");
  Result<std::vector<R>> full = compute::statefile::UnmarshalListFull<R>(*text);
  Check(full.has_value() && *full == records, "the full reader reads written records back");
  nearWritten<R>(*text, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sameAsFull<ComputeVM>(text);
  sameAsFull<ComputeAttachment>(text);
  const std::vector<std::string> texts = pieces(text);
  writtenReadsBack<ComputeVM>(texts, text, drawVM);
  writtenReadsBack<ComputeAttachment>(texts, text, drawAttachment);
  return 0;
}
