/*
 * Holds the quick reader to the libyaml reader from two sides. Records written by MarshalList go
 * to both readers, which must return the same records; then the written text is changed in one
 * place, or replaced, and the quick reader must answer nullopt. The checks through UnmarshalList
 * use ReadPath to tell which reader served a text, as the records alone would not show it. The
 * deviation cases are cut out of the text of sampleVMs, so those records and the case table have
 * to change together.
 */
#include "statefile/fast_reader.h"

#include <gtest/gtest.h>

#include "statefile/test_texts.h"
#include "statefile/yaml_reader.h"
#include "statefile/yaml_writer.h"

namespace compute::statefile {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;

// The values bring out the writer's styles: web-1 stays plain, the time ending in Z is
// double-quoted because it reads as a timestamp, the one without a zone stays plain, the two-line
// password becomes a literal block, #it's is single-quoted and the text with a tab double-quoted.
// The lowest 64-bit integer is spelled as a subtraction because 9223372036854775808 does not fit
// the signed type before the minus applies.
std::vector<ComputeVM> sampleVMs() {
  return {
      {.Spec = {.Name = "web-1",
                .MemoryMb = 2048,
                .CPUCores = 2,
                .Login = "alice",
                .Password = "two\nlines"},
       .Status = {.ID = "id-1",
                  .MemoryMb = -9223372036854775807 - 1,
                  .Port = 10001,
                  .CreatedAt = "2025-01-31T14:00:00Z",
                  .UpdatedAt = "2025-01-31T14:05:09.042000",
                  .Phase = "DONE"},
       .OwnerID = "tenant-1"},
      {.Spec = {.Name = "#it's", .Login = "a\tb"}, .Status = {.ID = "id-2"}, .OwnerID = "tenant-2"},
  };
}

// The records both readers give for text; the quick one must agree or decline.
template <typename R>
void expectSameAsFull(std::string_view text, const std::vector<R>& want) {
  Result<std::vector<R>> full = UnmarshalListFull<R>(text);
  // A fatal assertion returns from this helper only, so a caller's loop still goes on to its next
  // text.
  ASSERT_TRUE(full) << full.error().message() << "\n" << text;
  EXPECT_EQ(*full, want) << text;
  std::optional<std::vector<R>> quick = ReadWrittenList<R>(text);
  // Declining counts as a failure here: through UnmarshalList it would go unnoticed, since the
  // full reader would give the same records.
  ASSERT_TRUE(quick) << "declined:\n" << text;
  EXPECT_EQ(*quick, *full) << text;
}

// The text stands at two key columns, which changes the layout of a literal block. Under spec and
// status the key is at column 4, so the lines go to column 8 and an indentation indicator would be
// 4; ownerid is at column 2, so its lines go to column 4 with indicator 2.
TEST(ReadWrittenList, ReadsTrickyVMTextsAsTheFullReaderDoes) {
  for (const std::string& t : TrickyTexts()) {
    SCOPED_TRACE(testing::PrintToString(t));
    std::vector<ComputeVM> vms = {
        {.Spec = {.Name = t, .MemoryMb = 1, .CPUCores = -1, .Login = t, .Password = t},
         .Status = {.ID = t, .Port = 0, .CreatedAt = t, .UpdatedAt = t, .Phase = t},
         .OwnerID = t},
        {.Status = {.ID = "next"}, .OwnerID = t},
    };
    // MarshalList fails on text that is not valid UTF-8, so value() relies on TrickyTexts holding
    // valid texts only.
    expectSameAsFull(MarshalList<ComputeVM>(vms).value(), vms);
  }
}

// The second record sets null beside an empty text: an absent optional is written as null and a
// present empty one as a pair of double quotes, and the quick reader has to keep them apart.
TEST(ReadWrittenList, ReadsTrickyAttachmentTextsAsTheFullReaderDoes) {
  for (const std::string& t : TrickyTexts()) {
    SCOPED_TRACE(testing::PrintToString(t));
    std::vector<ComputeAttachment> atts = {
        {.Spec = {.VMID = t, .DiskID = t, .DeviceName = t, .DeletedAt = t, .DevicePath = t},
         .Status = {.ID = t, .CreatedAt = t, .UpdatedAt = t, .Phase = t},
         .OwnerID = t},
        {.Spec = {.DeviceName = std::nullopt, .DeletedAt = "", .DevicePath = std::nullopt},
         .OwnerID = t},
    };
    expectSameAsFull(MarshalList<ComputeAttachment>(atts).value(), atts);
  }
}

TEST(ReadWrittenList, ReadsEmptyListsAndAbsentNumbers) {
  // The record type is named because an empty brace list gives the compiler nothing to deduce it
  // from.
  expectSameAsFull<ComputeVM>("[]\n", {});
  expectSameAsFull<ComputeAttachment>("[]\n", {});
  // Between them the two records have each status number once as 0 and once absent, so 0 and null
  // cannot be swapped unnoticed.
  std::vector<ComputeVM> vms = {
      {.Status = {.MemoryMb = 0, .CPUCores = std::nullopt, .Port = 0}},
      {.Status = {.MemoryMb = std::nullopt, .CPUCores = 0, .Port = std::nullopt}},
  };
  expectSameAsFull(MarshalList<ComputeVM>(vms).value(), vms);
  expectSameAsFull(MarshalList<ComputeVM>(sampleVMs()).value(), sampleVMs());
}

TEST(UnmarshalList, TakesTheQuickReaderForTheWritersOwnOutput) {
  const std::string text = MarshalList<ComputeVM>(sampleVMs()).value();
  // Starts at the value the test does not expect, so the check below passes only if the call sets
  // it.
  ReadPath path = ReadPath::kFull;
  Result<std::vector<ComputeVM>> vms = UnmarshalList<ComputeVM>(text, path);
  ASSERT_TRUE(vms) << vms.error().message();
  EXPECT_EQ(*vms, sampleVMs());
  EXPECT_EQ(path, ReadPath::kWrittenLayout);

  // The same records with a comment in front: libyaml reads them.
  vms = UnmarshalList<ComputeVM>("# hand-edited\n" + text, path);
  ASSERT_TRUE(vms) << vms.error().message();
  EXPECT_EQ(*vms, sampleVMs());
  // path still held kWrittenLayout from the first call, so the second call must have set this.
  EXPECT_EQ(path, ReadPath::kFull);
}

// Every deviation from the writer's bytes sends the text to the full reader,
// which then gives its own records or its own error.
TEST(ReadWrittenList, DeclinesEverythingTheWriterWouldNotWrite) {
  const std::string written = MarshalList<ComputeVM>(sampleVMs()).value();
  struct Case {
    std::string name = {};
    std::string from = {};  // replaced once in the written text; empty: see to
    std::string to = {};    // with from empty: the whole text
  };
  // Some of these texts are errors to the full reader and others mean the same records, such as
  // 0x800, which is 2048 again; the quick reader must decline both sorts. A search string is
  // replaced at its first occurrence, so "cpucores: null" changes the first record, and a case for
  // the second record needs text found only there.
  const Case cases[] = {
      {"comment line", "- spec:\n    name: web-1\n", "# c\n- spec:\n    name: web-1\n"},
      {"comment after a value", "name: web-1\n", "name: web-1 # c\n"},
      {"comment after a mapping key", "- spec:\n    name: web-1", "- spec: # c\n    name: web-1"},
      {"byte order mark", "- spec:\n    name: web-1", "\xEF\xBB\xBF- spec:\n    name: web-1"},
      {"CR LF", "    name: web-1\n", "    name: web-1\r\n"},
      {"tab for indentation", "    name: web-1\n", "\tname: web-1\n"},
      {"tab after the colon", "name: web-1\n", "name:\tweb-1\n"},
      {"two spaces after the colon", "name: web-1\n", "name:  web-1\n"},
      {"three columns", "    name: web-1\n", "   name: web-1\n"},
      {"six columns", "    memorymb: 2048\n", "      memorymb: 2048\n"},
      {"flow mapping", "", "- {spec: {name: web-1}}\n"},
      {"flow list", "", "[{ownerid: tenant-1}]\n"},
      {"empty flow list with a space", "", "[ ]\n"},
      {"empty flow list without a line break", "", "[]"},
      {"empty flow list and a blank line", "", "[]\n\n"},
      {"empty text", "", ""},
      {"only a line break", "", "\n"},
      {"anchor", "ownerid: tenant-1\n", "ownerid: &a tenant-1\n"},
      {"alias", "ownerid: tenant-2\n", "ownerid: *a\n"},
      {"tag", "ownerid: tenant-1\n", "ownerid: !!str tenant-1\n"},
      {"tagged mapping", "- spec:\n", "- spec: !!map\n"},
      {"single quotes the writer does not use", "name: web-1\n", "name: 'web-1'\n"},
      {"double quotes the writer does not use", "name: web-1\n", "name: \"web-1\"\n"},
      {"double quotes instead of single", "name: '#it''s'\n", "name: \"#it's\"\n"},
      {"a needless escape", "createdat: \"2025", "createdat: \"\\x32025"},
      {"another escape for a tab", "\"a\\tb\"", "\"a\\x09b\""},
      {"a tab raw in double quotes", "\"a\\tb\"", "\"a\tb\""},
      {"plain where the writer quotes", "\"2025-01-31T14:00:00Z\"", "2025-01-31T14:00:00Z"},
      {"quoted where the writer writes plain", "updatedat: 2025-01-31T14:05:09.042000",
       "updatedat: '2025-01-31T14:05:09.042000'"},
      {"plain continued on the next line", "name: web-1\n", "name: web-1\n      more\n"},
      {"folded block", "password: |-\n", "password: >-\n"},
      {"block with another chomping", "password: |-\n", "password: |+\n"},
      {"block with an indentation indicator", "password: |-\n", "password: |4-\n"},
      {"block lines further in", "        two\n", "          two\n"},
      {"blank line after a block", "        lines\n", "        lines\n\n"},
      {"unknown key", "  ownerid: tenant-1\n", "  extra: 1\n  ownerid: tenant-1\n"},
      {"repeated key", "  ownerid: tenant-1\n", "  ownerid: tenant-1\n  ownerid: tenant-9\n"},
      {"missing key", "    login: alice\n", ""},
      {"keys out of order", "    memorymb: 2048\n    cpucores: 2\n",
       "    cpucores: 2\n    memorymb: 2048\n"},
      {"other letter case", "    name: web-1\n", "    Name: web-1\n"},
      {"hexadecimal integer", "memorymb: 2048\n", "memorymb: 0x800\n"},
      {"integer with a plus", "memorymb: 2048\n", "memorymb: +2048\n"},
      {"integer with a leading zero", "memorymb: 2048\n", "memorymb: 02048\n"},
      {"minus zero", "cpucores: 2\n", "cpucores: -0\n"},
      {"integer out of range", "memorymb: 2048\n", "memorymb: 9223372036854775808\n"},
      {"integer in quotes", "memorymb: 2048\n", "memorymb: \"2048\"\n"},
      {"tilde for null", "cpucores: null\n", "cpucores: ~\n"},
      {"Null for null", "cpucores: null\n", "cpucores: Null\n"},
      {"nothing for null", "cpucores: null\n", "cpucores:\n"},
      {"null for a text", "login: alice\n", "login: null\n"},
      {"document start", "- spec:\n    name: web-1", "---\n- spec:\n    name: web-1"},
      {"document end", "  ownerid: tenant-2\n", "  ownerid: tenant-2\n...\n"},
      {"second document", "  ownerid: tenant-2\n", "  ownerid: tenant-2\n---\n[]\n"},
      {"blank line between records", "- spec:\n    name: '#it", "\n- spec:\n    name: '#it"},
      {"no final line break", "  ownerid: tenant-2\n", "  ownerid: tenant-2"},
      {"cut inside a line", "  ownerid: tenant-2\n", "  ownerid: ten"},
      {"cut inside a quoted text", "  ownerid: tenant-2\n", "  ownerid: \"tenant-2"},
      {"a text that is not UTF-8", "name: web-1\n", "name: web-\xFF\n"},
      {"an overlong encoding", "name: web-1\n", "name: web-\xC0\xAF\n"},
      {"a raw control character", "name: web-1\n", "name: web\x01-1\n"},
      {"a record that is null", "- spec:\n    name: '#it", "- null\n- spec:\n    name: '#it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.to;
    // With both strings empty, as in the "empty text" case, the text under test is the empty one.
    if (!c.from.empty()) {
      size_t at = written.find(c.from);
      // Stops a case from going stale when the writer or the sample records change; replace would
      // also throw on npos.
      ASSERT_NE(at, std::string::npos) << "not in the written text: " << c.from;
      text = written;
      text.replace(at, c.from.size(), c.to);
    }
    // A replacement that changed nothing would test the writer's own output.
    ASSERT_NE(text, written);
    EXPECT_FALSE(ReadWrittenList<ComputeVM>(text).has_value()) << text;
    // Whole-text cases such as "[ ]" hold no key that tells the record kinds apart, so both
    // instantiations have to decline them by layout alone.
    EXPECT_FALSE(ReadWrittenList<ComputeAttachment>(text).has_value()) << text;
    // Preset to the wrong answer, so the call must set kFull. Its result is dropped, as some cases
    // read well and others fail.
    ReadPath path = ReadPath::kWrittenLayout;
    (void)UnmarshalList<ComputeVM>(text, path);
    EXPECT_EQ(path, ReadPath::kFull);
  }
}

TEST(ReadWrittenList, DeclinesTheOtherRecordKindsLayout) {
  const std::string vms = MarshalList<ComputeVM>(sampleVMs()).value();
  EXPECT_FALSE(ReadWrittenList<ComputeAttachment>(vms).has_value());
  // One record with defaults is enough, but there must be one: an empty list is "[]\n" for both
  // kinds, and either reader accepts it.
  const std::string atts = MarshalList<ComputeAttachment>({{.OwnerID = "t"}}).value();
  EXPECT_FALSE(ReadWrittenList<ComputeVM>(atts).has_value());
}

}  // namespace
}  // namespace compute::statefile
