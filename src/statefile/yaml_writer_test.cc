/*
 * Pins the exact bytes of the state files' YAML at two levels. The MarshalList tests hand whole
 * records to the writer and compare the complete text, so key order, indentation, nulls, quoting
 * and the last line break all count, or they check the error for a text that cannot be written.
 * The EncodeText tests go below that and run tables of single texts against the form each must
 * take after its key. The tests share no mutable state, so they can run in any order. A change to
 * the layout has to be matched in the expected strings here.
 */
#include "statefile/yaml_writer.h"

#include <gtest/gtest.h>

#include "support/example_state.h"

namespace compute::statefile {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;

using testsupport::kExampleAttachments;

// Two records that between them cover the optional and the quoted cases. The second sets
// DevicePath to an empty string, which is a present value and not the same as leaving it unset, as
// DeviceName is in both. CreatedAt ends in a zone and UpdatedAt has none, so by the quoting table
// the first is double-quoted and the second stays plain.
std::vector<ComputeAttachment> exampleAttachments() {
  return {
      {.Spec = {.VMID = "web-1", .DiskID = "disk-7", .DevicePath = "/dev/sdb"},
       .Status = {.ID = "att-42",
                  .CreatedAt = "2025-01-31T14:00:00Z",
                  .UpdatedAt = "2025-01-31T14:05:09.042000",
                  .Phase = "DONE"},
       .OwnerID = "tenant-3"},
      {.Spec = {.VMID = "web-2", .DiskID = "disk-8", .DevicePath = ""},
       .Status = {.ID = "att-43", .UpdatedAt = "2025-01-31T14:05:11.500000", .Phase = "DONE"},
       .OwnerID = "tenant-3"},
  };
}

TEST(MarshalAttachments, WritesTheExampleFileByteForByte) {
  Result<std::string> text = MarshalList<ComputeAttachment>(exampleAttachments());
  // Leaves the test on failure, because a failed Result holds no string for the next line to
  // dereference.
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kExampleAttachments);
}

TEST(Marshal, EmptyListIsBracketsAndALineBreak) {
  // The record type is spelled out because a bare {} gives template deduction nothing to work
  // from.
  EXPECT_EQ(MarshalList<ComputeVM>({}).value(), "[]\n");
  EXPECT_EQ(MarshalList<ComputeAttachment>({}).value(), "[]\n");
}

// Separates absent from zero: the first record's Port is set to 0 and prints 0, while its unset
// Status.MemoryMb prints null. Spec numbers have no absent state, so the second record's unset
// Spec.CPUCores prints 0.
TEST(MarshalVMs, WritesEveryFieldWithNullForAbsentNumbers) {
  // The two extreme MemoryMb values are the ends of the signed 64-bit range. The lowest is written
  // as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, and the
  // minus sign would be applied only after the literal is read.
  std::vector<ComputeVM> vms = {
      {.Spec = {.Name = "web",
                .MemoryMb = 2048,
                .CPUCores = 2,
                .Login = "admin",
                .Password = "s3cret: yes"},
       .Status = {.ID = "vm-1", .Port = 0, .Phase = "DONE"},
       .OwnerID = "web-1"},
      {.Spec = {.MemoryMb = -9223372036854775807 - 1},
       .Status = {.MemoryMb = 9223372036854775807, .CPUCores = -1, .CreatedAt = "2025-01-31"}},
  };
  // The password needs quotes because ": " inside a plain text would start a nested mapping. The
  // bare date is double-quoted because a reader would otherwise take it for a timestamp.
  EXPECT_EQ(MarshalList<ComputeVM>(vms).value(), R"(- spec:
    name: web
    memorymb: 2048
    cpucores: 2
    login: admin
    password: 's3cret: yes'
  status:
    id: vm-1
    memorymb: null
    cpucores: null
    port: 0
    createdat: ""
    updatedat: ""
    phase: DONE
  ownerid: web-1
- spec:
    name: ""
    memorymb: -9223372036854775808
    cpucores: 0
    login: ""
    password: ""
  status:
    id: ""
    memorymb: 9223372036854775807
    cpucores: -1
    port: null
    createdat: "2025-01-31"
    updatedat: ""
    phase: ""
  ownerid: ""
)");
}

// Checks that MarshalList passes each key's real column on to the text encoding. vmid stands at
// column 4, so its lines start at column 8; ownerid stands at column 2, so its lines start at
// column 4.
TEST(Marshal, MultiLineTextsIndentByTheirKeysColumn) {
  std::vector<ComputeAttachment> atts = {
      {.Spec = {.VMID = "a\nb"}, .OwnerID = " x\ny\n\n"},
  };
  // The ownerid text begins with a space, so the header must state the indentation, 4 - 2 = 2, or
  // that space would be read as part of it. The + keeps both closing line feeds; the - after vmid
  // says its text ends without one.
  EXPECT_EQ(MarshalList<ComputeAttachment>(atts).value(), R"(- spec:
    vmid: |-
        a
        b
    diskid: ""
    devicename: null
    deletedat: null
    devicepath: null
  status:
    id: ""
    createdat: ""
    updatedat: ""
    phase: ""
  ownerid: |2+
     x
    y

)");
}

// Records are counted from 1 in the message, so the bad text in vms[1] is reported as record 2.
// The field is named by its lower-case path as in the file.
TEST(Marshal, TextThatIsNotUTF8FailsNamingTheField) {
  std::vector<ComputeVM> vms(2);
  vms[1].Spec.Password = "ok\xff";
  Result<std::string> text = MarshalList<ComputeVM>(vms);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "record 2 spec.password: text is not valid UTF-8");

  std::vector<ComputeAttachment> atts(1);
  // These bytes have the shape of a three-byte sequence but decode to U+D800, which UTF-8 forbids,
  // so checking lead and continuation bytes alone would let them through. The field is also an
  // optional one, which shows that a present optional is validated too.
  atts[0].Spec.DeviceName = std::string("\xed\xa0\x80");  // a UTF-16 surrogate
  EXPECT_EQ(MarshalList<ComputeAttachment>(atts).error().message(),
            "record 1 spec.devicename: text is not valid UTF-8");
}

// The first row that fits decides, so order matters: "x\ny " has a line feed, yet its trailing
// space rules out a block and it falls to double quotes. For blocks the ending picks the sign: no
// final line feed gives -, one gives none, more give +. A lone "\n" also takes +, since without a
// text line the default would drop it.
TEST(EncodeText, FollowsTheQuotingTableRowByRow) {
  struct Case {
    std::string text = {};
    std::string want = {};  // for a key at column 4
  };
  // The text with a NUL inside is built with an explicit length, because construction from a bare
  // literal would stop at the NUL and test only "nul".
  const Case cases[] = {
      // empty
      {"", "\"\"\n"},
      // texts that would read as null, booleans, numbers, timestamps, sexagesimals
      {"~", "\"~\"\n"},
      {"null", "\"null\"\n"},
      {"Null", "\"Null\"\n"},
      {"NULL", "\"NULL\"\n"},
      {"true", "\"true\"\n"},
      {"True", "\"True\"\n"},
      {"TRUE", "\"TRUE\"\n"},
      {"false", "\"false\"\n"},
      {"False", "\"False\"\n"},
      {"FALSE", "\"FALSE\"\n"},
      {"0", "\"0\"\n"},
      {"123", "\"123\"\n"},
      {"-7", "\"-7\"\n"},
      {"+7", "\"+7\"\n"},
      {"007", "\"007\"\n"},
      {"1_000", "\"1_000\"\n"},
      {"0x1F", "\"0x1F\"\n"},
      {"0o17", "\"0o17\"\n"},
      {"0b101", "\"0b101\"\n"},
      {"1.5", "\"1.5\"\n"},
      {".5", "\".5\"\n"},
      {"1.", "\"1.\"\n"},
      {"-1.5e-3", "\"-1.5e-3\"\n"},
      {"1e3", "\"1e3\"\n"},
      {".inf", "\".inf\"\n"},
      {"-.Inf", "\"-.Inf\"\n"},
      {"+.INF", "\"+.INF\"\n"},
      {".nan", "\".nan\"\n"},
      {".NaN", "\".NaN\"\n"},
      {".NAN", "\".NAN\"\n"},
      {"2025-01-31", "\"2025-01-31\"\n"},
      {"2025-1-3", "\"2025-1-3\"\n"},
      {"2025-01-31T14:00:00Z", "\"2025-01-31T14:00:00Z\"\n"},
      {"2025-01-31t14:00:00.5+01:00", "\"2025-01-31t14:00:00.5+01:00\"\n"},
      {"2025-01-31T14:00:00-05", "\"2025-01-31T14:00:00-05\"\n"},
      {"2025-01-31 14:00:00", "\"2025-01-31 14:00:00\"\n"},
      {"2025-01-31 14:00:00.25 Z", "\"2025-01-31 14:00:00.25 Z\"\n"},
      {"1:20", "\"1:20\"\n"},
      {"190:20:30", "\"190:20:30\"\n"},
      {"-1:20.5", "\"-1:20.5\"\n"},
      // a date and time without a zone, as the attach stamp, stays plain
      {"2025-01-31T14:05:09.042000", "2025-01-31T14:05:09.042000\n"},
      {"2025-01-31T14:05:09", "2025-01-31T14:05:09\n"},
      // near misses that are plain texts
      {"1.2.3", "1.2.3\n"},
      {"1e", "1e\n"},
      {"e3", "e3\n"},
      {"0x", "0x\n"},
      {"0xG", "0xG\n"},
      {"12:60", "12:60\n"},
      {"nULL", "nULL\n"},
      {"tRUE", "tRUE\n"},
      {"yes!", "yes!\n"},
      {"inf", "inf\n"},
      {"2025-01-31X", "2025-01-31X\n"},
      // the old boolean words
      {"y", "\"y\"\n"},
      {"Y", "\"Y\"\n"},
      {"n", "\"n\"\n"},
      {"N", "\"N\"\n"},
      {"yes", "\"yes\"\n"},
      {"Yes", "\"Yes\"\n"},
      {"YES", "\"YES\"\n"},
      {"no", "\"no\"\n"},
      {"No", "\"No\"\n"},
      {"NO", "\"NO\"\n"},
      {"on", "\"on\"\n"},
      {"On", "\"On\"\n"},
      {"ON", "\"ON\"\n"},
      {"off", "\"off\"\n"},
      {"Off", "\"Off\"\n"},
      {"OFF", "\"OFF\"\n"},
      // a line feed: a literal block with the indicators it needs
      {"line1\nline2", "|-\n        line1\n        line2\n"},
      {"line1\nline2\n", "|\n        line1\n        line2\n"},
      {"line1\n\n", "|+\n        line1\n\n"},
      {"a\n\n\nb", "|-\n        a\n\n\n        b\n"},
      {" lead\nx", "|4-\n         lead\n        x\n"},
      {"x\n  more", "|-\n        x\n          more\n"},
      {"\nstarts with a break", "|4-\n\n        starts with a break\n"},
      {"\n", "|4+\n\n"},
      {"\n\n", "|4+\n\n\n"},
      {"é\n# not a comment\n- nor an item",
       "|-\n        é\n        # not a comment\n        - nor an item\n"},
      // ... or double quotes when the block cannot hold the text
      {"x\ny ", "\"x\\ny \"\n"},
      {"x \ny", "\"x \\ny\"\n"},
      {"x\n \ny", "\"x\\n \\ny\"\n"},
      {"a\tb\nc", "\"a\\tb\\nc\"\n"},
      {"cr\r\nlf", "\"cr\\r\\nlf\"\n"},
      {"x\n\x01", "\"x\\n\\x01\"\n"},
      // tabs and characters that are not printable: double quotes with escapes
      {"a\tb", "\"a\\tb\"\n"},
      {"\t", "\"\\t\"\n"},
      {std::string("nul\0x", 5), "\"nul\\0x\"\n"},
      {"bell\a", "\"bell\\a\"\n"},
      {"esc\x1b", "\"esc\\e\"\n"},
      {"del\x7f", "\"del\\x7F\"\n"},
      {"c1\xc2\x80", "\"c1\\x80\"\n"},
      {"nel\xc2\x85", "\"nel\\N\"\n"},
      {"ls\u2028ps\u2029", "\"ls\\Lps\\P\"\n"},
      {"\ufeffbom", "\"\\uFEFFbom\"\n"},
      {"\uffff", "\"\\uFFFF\"\n"},
      {"say \"hi\"\t\\", "\"say \\\"hi\\\"\\t\\\\\"\n"},
      // where plain style is not allowed: single quotes, ' doubled
      {" lead", "' lead'\n"},
      {"trail ", "'trail '\n"},
      {" ", "' '\n"},
      {"!tag", "'!tag'\n"},
      {"\"q\"", "'\"q\"'\n"},
      {"#c", "'#c'\n"},
      {"%x", "'%x'\n"},
      {"&a", "'&a'\n"},
      {"'q", "'''q'\n"},
      {"*a", "'*a'\n"},
      {",x", "',x'\n"},
      {">x", "'>x'\n"},
      {"@x", "'@x'\n"},
      {"[x", "'[x'\n"},
      {"]x", "']x'\n"},
      {"`x", "'`x'\n"},
      {"{x", "'{x'\n"},
      {"}x", "'}x'\n"},
      {"|x", "'|x'\n"},
      {"-", "'-'\n"},
      {"- x", "'- x'\n"},
      {"?", "'?'\n"},
      {"? x", "'? x'\n"},
      {":", "':'\n"},
      {": x", "': x'\n"},
      {"a: b", "'a: b'\n"},
      {"x:", "'x:'\n"},
      {"a #b", "'a #b'\n"},
      {"---", "'---'\n"},
      {"---x", "'---x'\n"},
      {"...", "'...'\n"},
      {"...x", "'...x'\n"},
      // everything else plain
      {"plain", "plain\n"},
      {"DONE", "DONE\n"},
      {"/dev/sdb", "/dev/sdb\n"},
      {"a:b", "a:b\n"},
      {"a#b", "a#b\n"},
      {"-x", "-x\n"},
      {"?x", "?x\n"},
      {":x", ":x\n"},
      {"it's", "it's\n"},
      {"say \"hi\"", "say \"hi\"\n"},
      {"C:\\path", "C:\\path\n"},
      {"a, b [c] {d}", "a, b [c] {d}\n"},
      {"é", "é\n"},
      {"\u00a0nbsp", "\u00a0nbsp\n"},
      {"日本語 😀", "日本語 😀\n"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, with control characters escaped so that the text can be
    // read. The check below is an EXPECT, so one run reports every row that fails.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(EncodeText(c.text, 4), c.want);
  }
}

// Block lines start at (column / 4 + 1) * 4: key columns 0, 2, 4 and 8 give 4, 4, 8 and 12. The
// digit in the header is the distance from the key, so 2 gives |2 while 4 and 8 give |4. It
// appears only when the text begins with a space or a line feed, which is why "a\n" at column 0
// has a bare |.
TEST(EncodeText, BlockLinesGoToTheNextMultipleOfFourRightOfTheKey) {
  struct Case {
    int column = 0;
    std::string text = {};
    std::string want = {};
  };
  const Case cases[] = {
      {2, "a\nb", "|-\n    a\n    b\n"},
      {2, " a\nb\n", "|2\n     a\n    b\n"},
      {4, " a\nb\n", "|4\n         a\n        b\n"},
      {0, "a\n", "|\n    a\n"},
      {8, "\na", "|4-\n\n            a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(EncodeText(c.text, c.column), c.want);
  }
}

}  // namespace
}  // namespace compute::statefile
