/*
 * Pins down the exact bytes the list encoder writes and the records and error texts the list
 * decoder gives, mostly as tables of cases looped over under SCOPED_TRACE. The encoding tests
 * compare with literal JSON first, then with a document-tree encoder and the library's own dump.
 * The decoding tests go through DecodeList, and the DecodeFast groups call both readers directly,
 * so that a body the quick scanner takes must match the full reader and a body it refuses must
 * reach the caller with the full reader's outcome. The last groups cover the Into forms, where
 * what the target held before must not show in the result.
 */
#include "wire/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wire/json_paths.h"
#include "wire/json_tree.h"

namespace compute::wire {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;

// Fills the status members that a zero record leaves out (memoryMb, cpuCores, port and the two
// time stamps), so that the encoded form has them all in place. Tests that need a gap reset a
// single field of a copy.
ComputeVM fullVM() {
  return ComputeVM{
      .Spec = {.Name = "web", .MemoryMb = 1024, .CPUCores = 2, .Login = "ops", .Password = "pw"},
      .Status = {.ID = "vm-1",
                 .MemoryMb = 1024,
                 .CPUCores = 2,
                 .Port = 2222,
                 .CreatedAt = "2025-01-31T14:00:00Z",
                 .UpdatedAt = "2025-01-31T14:05:00Z",
                 .Phase = "DONE"},
      .OwnerID = "tenant-1",
  };
}

// The two status time stamps have different forms on purpose of the comparison: one ends in Z, the
// other has a fraction and no zone. Both must come out character for character, since they travel
// as plain texts and nothing here parses them as times.
ComputeAttachment fullAttachment() {
  return ComputeAttachment{
      .Spec = {.VMID = "web-1",
               .DiskID = "disk-7",
               .DeviceName = "vdb",
               .DeletedAt = "2025-02-01T00:00:00Z",
               .DevicePath = "/dev/sdb"},
      .Status = {.ID = "att-42",
                 .CreatedAt = "2025-01-31T14:00:00Z",
                 .UpdatedAt = "2025-01-31T14:05:09.042000",
                 .Phase = "DONE"},
      .OwnerID = "tenant-3",
  };
}

// Views the one record as a span of length one, so nothing is copied. The result is still a list,
// "[{...}]", which is why callers that cut out a member drop the last two characters. On failure
// it records the error and returns an empty text, and the calling test goes on.
std::string encodeOneVM(const ComputeVM& vm) {
  Result<std::string> out = EncodeList<ComputeVM>(std::span(&vm, 1));
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

std::string encodeOneAttachment(const ComputeAttachment& att) {
  Result<std::string> out = EncodeList<ComputeAttachment>(std::span(&att, 1));
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

// The one VM decoded from a list body.
ComputeVM decodeOneVM(std::string_view body) {
  Result<std::vector<ComputeVM>> vms = DecodeList<ComputeVM>(body);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a list. The ASSERT_ macros cannot be used here because they return without a
  // value, and this function has to return a record; hence the separate test below, which looks at
  // the result before its size.
  EXPECT_TRUE(vms.has_value()) << vms.error().message();
  if (!vms || vms->size() != 1) {
    ADD_FAILURE() << "want one record from " << body;
    return {};
  }
  return vms->front();
}

TEST(EncodeVMs, WritesEveryFieldInDeclaredOrderCompactly) {
  EXPECT_EQ(encodeOneVM(fullVM()),
            R"([{"spec":{"name":"web","memoryMb":1024,"cpuCores":2,"login":"ops","password":"pw"},)"
            R"("status":{"id":"vm-1","memoryMb":1024,"cpuCores":2,"port":2222,)"
            R"("createdAt":"2025-01-31T14:00:00Z","updatedAt":"2025-01-31T14:05:00Z",)"
            R"("phase":"DONE"},"ownerId":"tenant-1"}])");
}

TEST(EncodeVMs, ZeroRecordKeepsAlwaysMembersAndDropsTheRest) {
  // The same member name behaves differently in the two halves: spec writes "memoryMb":0, while
  // status leaves its memoryMb out because it is absent. Empty id, phase and ownerId stay in as
  // "", but the empty time stamps go.
  EXPECT_EQ(encodeOneVM(ComputeVM{}),
            R"([{"spec":{"name":"","memoryMb":0,"cpuCores":0,"login":"","password":""},)"
            R"("status":{"id":"","phase":""},"ownerId":""}])");
}

// A stored zero and an absent value must stay apart: port 0 gives "port":0, no port gives no
// member. The last row uses both ends of the 64-bit range, where a detour through a double would
// turn 9223372036854775807 into 9223372036854775808.
TEST(EncodeVMs, OptionalIntegersAreLeftOutOnlyWhenAbsent) {
  struct Case {
    std::optional<int64_t> memoryMb = {};
    std::optional<int64_t> cpuCores = {};
    std::optional<int64_t> port = {};
    std::string status = {};
  };
  const Case cases[] = {
      {{}, {}, {}, R"({"id":"","phase":""})"},
      {{}, {}, 0, R"({"id":"","port":0,"phase":""})"},
      {0, 0, {}, R"({"id":"","memoryMb":0,"cpuCores":0,"phase":""})"},
      {INT64_MIN,
       {},
       INT64_MAX,
       R"({"id":"","memoryMb":-9223372036854775808,"port":9223372036854775807,"phase":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ComputeVM vm;
    vm.Status.MemoryMb = c.memoryMb;
    vm.Status.CPUCores = c.cpuCores;
    vm.Status.Port = c.port;
    std::string out = encodeOneVM(vm);
    // The pattern "status": is 9 characters with its quotes and colon, so begin lands on the
    // opening brace of the status object. The object ends right before ,"ownerId", the member that
    // follows it in table order.
    size_t begin = out.find(R"("status":)") + 9;
    size_t end = out.find(R"(,"ownerId")");
    EXPECT_EQ(out.substr(begin, end - begin), c.status);
  }
}

TEST(EncodeVMs, TimeStampsAreLeftOutWhenEmpty) {
  ComputeVM vm;
  // One stamp is set and the other left empty, so a single record shows both outcomes. The text
  // "u" is no time at all and is still written as it stands.
  vm.Status.UpdatedAt = "u";
  EXPECT_NE(encodeOneVM(vm).find(R"("status":{"id":"","updatedAt":"u","phase":""})"),
            std::string::npos);
}

TEST(EncodeVMs, EmptyListIsEmptyArray) {
  // The braces make an empty span, from which no record type can be deduced, so the type is named.
  // If encoding failed, value() would throw and the test would fail.
  EXPECT_EQ(EncodeList<ComputeVM>({}).value(), "[]");
  EXPECT_EQ(EncodeList<ComputeAttachment>({}).value(), "[]");
}

TEST(EncodeVMs, EscapesTextsAsJSONRequires) {
  struct Case {
    std::string text = {};
    std::string json = {};
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0x\x01\x1f", 7), R"("nul\u0000x\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x80\xa8 <>&/", "\"caf\xc3\xa9 \xe2\x80\xa8 <>&/\""},
      // Invalid UTF-8 becomes U+FFFD instead of failing the whole list.
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"cut\xe2\x82", "\"cut\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ComputeVM vm;
    vm.OwnerID = c.text;
    std::string out = encodeOneVM(vm);
    // "ownerId": is 10 characters, so begin is the opening quote of the value. As ownerId is the
    // last member of the only record, just "}]" follows its value, and those two characters are
    // taken off the length in the next line.
    size_t begin = out.find(R"("ownerId":)") + 10;
    EXPECT_EQ(out.substr(begin, out.size() - 2 - begin), c.json);
  }
}

TEST(EncodeAttachments, WritesEveryFieldInDeclaredOrder) {
  EXPECT_EQ(encodeOneAttachment(fullAttachment()),
            R"([{"spec":{"vmId":"web-1","diskId":"disk-7","deviceName":"vdb",)"
            R"("deletedAt":"2025-02-01T00:00:00Z","devicePath":"/dev/sdb"},)"
            R"("status":{"id":"att-42","createdAt":"2025-01-31T14:00:00Z",)"
            R"("updatedAt":"2025-01-31T14:05:09.042000","phase":"DONE"},"ownerId":"tenant-3"}])");
}

TEST(EncodeAttachments, OptionalTextsAreLeftOutOnlyWhenAbsent) {
  ComputeAttachment att;
  EXPECT_EQ(encodeOneAttachment(att),
            R"([{"spec":{"vmId":"","diskId":""},"status":{"id":"","phase":""},"ownerId":""}])");
  // Present but empty texts: both must now be written as "", unlike an empty time stamp in status,
  // which is dropped. The expected text also shows that table order decides the place, since
  // devicePath is set first here and still comes last.
  att.Spec.DevicePath = "";
  att.Spec.DeviceName = "";
  EXPECT_EQ(encodeOneAttachment(att),
            R"([{"spec":{"vmId":"","diskId":"","deviceName":"","devicePath":""},)"
            R"("status":{"id":"","phase":""},"ownerId":""}])");
}

TEST(DecodeVMs, ReadsBackWhatWasEncoded) {
  std::vector<ComputeVM> vms = {fullVM(), ComputeVM{}, fullVM()};
  // A port of 0 has to come back as 0 and not as absent; the reset of MemoryMb below checks the
  // opposite, that an absent value does not come back as 0. The zero record stands between two
  // full ones, so values carried over from a neighbour would show.
  vms[1].Status.Port = 0;
  vms[2].Spec.Password = "p\"w\n\xc3\xa9";
  vms[2].Status.MemoryMb.reset();
  // The record type is spelled out because the compiler cannot deduce it from a vector when the
  // parameter is a span; once it is known, the vector converts by itself.
  Result<std::vector<ComputeVM>> back = DecodeList<ComputeVM>(EncodeList<ComputeVM>(vms).value());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, vms);
}

TEST(DecodeAttachments, ReadsBackWhatWasEncoded) {
  std::vector<ComputeAttachment> atts = {fullAttachment(), ComputeAttachment{}};
  atts[1].Spec.DevicePath = "";
  Result<std::vector<ComputeAttachment>> back =
      DecodeList<ComputeAttachment>(EncodeList<ComputeAttachment>(atts).value());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, atts);
  EXPECT_EQ((*back)[1].Spec.DevicePath, std::optional<std::string>(""));
}

TEST(DecodeVMs, NullAndEmptyArrayGiveEmptyList) {
  // Together these bodies use all four characters JSON counts as white space (space, tab, line
  // feed, carriage return), before, inside and after the value.
  for (std::string_view body : {"null", "[]", " \n\t[ ] ", "null\r\n", "\t[]\n"}) {
    SCOPED_TRACE(body);
    Result<std::vector<ComputeVM>> vms = DecodeList<ComputeVM>(body);
    ASSERT_TRUE(vms.has_value()) << vms.error().message();
    EXPECT_TRUE(vms->empty());
  }
}

TEST(DecodeVMs, AnythingButWhiteSpaceAfterTheValueFails) {
  // What a broken control plane or proxy sends with a 200: taken for the
  // empty list, it would stop every VM of the host.
  const std::string_view bodies[] = {
      "nullptr dereference in handler",
      "null trailing",
      "[] <html>502 Bad Gateway</html>",
      "[]{\"x\"",
      "[]]",
      "null null",
      "[{\"ownerId\":\"a\"},{\"ownerId\":\"b\"}] and then \xff\xfe \"unterminated",
      "[{\"ownerId\":\"a\"}],",
      "[]\f",
      std::string_view("[]\0", 3),
  };
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body);
    Result<std::vector<ComputeVM>> vms = DecodeList<ComputeVM>(body);
    ASSERT_FALSE(vms.has_value()) << vms->size() << " records";
    // A NUL gets its own text because the full reader looks for one before it starts the parser.
    // The body "[]" plus NUL is therefore reported by the offset of the NUL, 2, and the other
    // bodies by the parser's complaint that the input should have ended.
    const bool nul = body.find('\0') != std::string_view::npos;
    EXPECT_NE(vms.error().message().find(nul ? "NUL byte" : "expected end of input"),
              std::string::npos)
        << vms.error().message();
    // The scanner may not settle for a good beginning. For "nullptr dereference..." it matches the
    // literal null in the first four bytes, then atEnd finds "ptr" and the list is refused. In the
    // body with two complete records both are already decoded when the text after the bracket
    // makes it give up.
    EXPECT_FALSE(json_paths::DecodeFast<ComputeVM>(body, 100).has_value());
  }
}

TEST(DecodeVMs, MatchesKeysInAnyLetterCase) {
  ComputeVM vm = decodeOneVM(R"([{"OWNERID":"t","Spec":{"MEMORYMB":512,"cpucores":3,"nAmE":"n"},)"
                             R"("STATUS":{"Id":"i","PORT":22,"Phase":"p","CREATEDAT":"c"}}])");
  EXPECT_EQ(vm.OwnerID, "t");
  EXPECT_EQ(vm.Spec.MemoryMb, 512);
  EXPECT_EQ(vm.Spec.CPUCores, 3);
  EXPECT_EQ(vm.Spec.Name, "n");
  EXPECT_EQ(vm.Status.ID, "i");
  EXPECT_EQ(vm.Status.Port, 22);
  EXPECT_EQ(vm.Status.Phase, "p");
  EXPECT_EQ(vm.Status.CreatedAt, "c");
}

// These keys hold non-ASCII bytes, which the quick scanner leaves alone, so the folding tested is
// that of EqualFoldToASCII in the full reader. A key that does not match is skipped as unknown and
// raises no error. The first literal is split before the d of the second key because a hex escape
// takes in each hex digit that follows and would swallow it.
TEST(DecodeVMs, FoldsTheTwoNonASCIILettersThatCaseFoldToKeyLetters) {
  // U+017F folds to 's', U+212A to 'k'; other look-alikes do not match.
  ComputeVM vm = decodeOneVM(
      "[{\"\xc5\xbftatu\xc5\xbf\":{\"id\":\"x\"},\"owner\xc4\xb1"
      "d\":\"y\"}]");
  EXPECT_EQ(vm.Status.ID, "x");
  EXPECT_EQ(vm.OwnerID, "");  // U+0131 (dotless i) is not a case of 'i'
  Result<std::vector<ComputeAttachment>> atts =
      DecodeList<ComputeAttachment>("[{\"spec\":{\"dis\xe2\x84\xaaId\":\"d\"}}]");
  ASSERT_TRUE(atts.has_value()) << atts.error().message();
  EXPECT_EQ(atts->at(0).Spec.DiskID, "d");
}

// Both readers write into the field as soon as a member arrives, so the last write stands,
// whatever the letter case of its key. A nested object is reset before its members are read: after
// {"name":"a","memoryMb":5} and then {"name":"b"}, memoryMb is 0 and not 5.
TEST(DecodeVMs, LaterMemberWins) {
  struct Case {
    std::string body = {};
    ComputeVM want = {};
  };
  const Case cases[] = {
      {R"([{"ownerId":"a","OWNERID":"b","ownerId":"c"}])", {.OwnerID = "c"}},
      {R"([{"status":{"port":5,"PORT":null}}])", {}},
      {R"([{"status":{"port":null,"port":0}}])", {.Status = {.Port = 0}}},
      // null gives the zero value even after an earlier member set one.
      {R"([{"ownerId":"a","ownerid":null}])", {}},
      {R"([{"spec":{"memoryMb":7,"memoryMb":null}}])", {}},
      // A repeated nested record replaces the earlier one whole.
      {R"([{"spec":{"name":"a","memoryMb":5},"SPEC":{"name":"b"}}])", {.Spec = {.Name = "b"}}},
      {R"([{"spec":{"name":"a"},"spec":null}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decodeOneVM(c.body), c.want);
  }
}

TEST(DecodeVMs, NullLeavesZeroValuesAndMakesOptionalsAbsent) {
  ComputeVM vm =
      decodeOneVM(R"([{"spec":{"name":null,"memoryMb":null},"status":{"id":null,"memoryMb":null,)"
                  R"("port":null,"createdAt":null,"phase":null},"ownerId":null}])");
  EXPECT_EQ(vm, ComputeVM{});
  // A null in place of a nested record has the same effect as null for each of its members: the
  // whole nested record goes back to its zero value.
  EXPECT_EQ(decodeOneVM(R"([{"spec":null,"status":null}])"), ComputeVM{});
  Result<std::vector<ComputeAttachment>> atts =
      DecodeList<ComputeAttachment>(R"([{"spec":{"deviceName":null,"devicePath":""}}])");
  ASSERT_TRUE(atts.has_value()) << atts.error().message();
  // For an optional text null and "" are different answers: null leaves it absent, "" leaves it
  // present and empty. Treating them alike would lose the difference that the encoder keeps.
  EXPECT_EQ(atts->at(0).Spec.DeviceName, std::nullopt);
  EXPECT_EQ(atts->at(0).Spec.DevicePath, std::optional<std::string>(""));
}

TEST(DecodeVMs, NullElementIsAZeroRecord) {
  Result<std::vector<ComputeVM>> vms = DecodeList<ComputeVM>(R"([null,{"ownerId":"a"}])");
  ASSERT_TRUE(vms.has_value()) << vms.error().message();
  // The extra parentheses are needed because the preprocessor does not see braces as grouping and
  // would split the macro's arguments at the commas inside them.
  EXPECT_EQ(*vms, (std::vector<ComputeVM>{{}, {.OwnerID = "a"}}));
}

TEST(DecodeVMs, MissingMembersKeepZeroValues) {
  EXPECT_EQ(decodeOneVM(R"([{}])"), ComputeVM{});
  EXPECT_EQ(decodeOneVM(R"([{"status":{}}])"), ComputeVM{});
}

TEST(DecodeVMs, SkipsUnknownMembersWhateverTheyHold) {
  // Known names inside an ignored value must not reach the record: the name "x" and the ownerId
  // "no" sit under extra, and port 1 under an unknown member of status. The fraction 1.5e300 makes
  // the quick scanner give up, so it is the full reader's skipDepth_ count that keeps them out
  // here.
  ComputeVM vm = decodeOneVM(
      R"([{"extra":{"spec":{"name":"x"},"a":[1,{"ownerId":"no"}],"b":1.5e300},"spec":{"name":"y",)"
      R"("junk":[[{}],true,null,"s"],"mem":"1024"},"status":{"x":{"port":1}},"ownerId":"o",)"
      R"("tail":false}])");
  EXPECT_EQ(vm, (ComputeVM{.Spec = {.Name = "y"}, .OwnerID = "o"}));
}

TEST(DecodeVMs, SkipsDeeplyNestedUnknownMember) {
  // Far beyond the 64 levels at which the quick scanner gives up. The full reader only counts
  // levels in skipDepth_, up at each bracket opened and down at each one closed. The ownerId after
  // the value is read only if that count is back at zero.
  const size_t depth = 100000;
  std::string body =
      R"([{"deep":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"ownerId":"a"}])";
  EXPECT_EQ(decodeOneVM(body).OwnerID, "a");
}

TEST(DecodeVMs, AcceptsWholeNumberLiteralsWithin64Bits) {
  struct Case {
    std::string literal = {};
    int64_t want = 0;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  // The two longest literals have 19 digits, the most the quick scanner takes. Its limit for the
  // magnitude is one higher after a minus sign, so 9223372036854775808 passes as a negative number
  // and is refused as a positive one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    ComputeVM vm = decodeOneVM(R"([{"spec":{"memoryMb":)" + c.literal + R"(}}])");
    EXPECT_EQ(vm.Spec.MemoryMb, c.want);
  }
}

// Errors name a member as the table spells it, so "PORT" is reported as status.port and "OwnerId"
// as ownerId. Record numbers count from 1 by two routes: a member error uses the number of records
// stored, which includes the one being filled, and an element error adds one to it. In
// [{"ownerId":"a"},1] one record is stored when the 1 arrives, hence record 2.
TEST(DecodeVMs, RejectsWrongTypesAndValues) {
  struct Case {
    std::string body = {};
    std::string error = {};
  };
  const Case cases[] = {
      {R"([{"spec":{"memoryMb":1.5}}])",
       "record 1 spec.memoryMb: expected an integer, found number 1.5"},
      {R"([{"spec":{"memoryMb":1e3}}])",
       "record 1 spec.memoryMb: expected an integer, found number 1e3"},
      {R"([{"spec":{"memoryMb":1.0}}])",
       "record 1 spec.memoryMb: expected an integer, found number 1.0"},
      {R"([{"spec":{"memoryMb":"1024"}}])",
       "record 1 spec.memoryMb: expected an integer, found a string"},
      {R"([{"spec":{"memoryMb":9223372036854775808}}])",
       "record 1 spec.memoryMb: integer 9223372036854775808 out of range"},
      {R"([{"status":{"port":-9223372036854775809}}])",
       "record 1 status.port: integer -9223372036854775809 out of range"},
      {R"([{"status":{"PORT":18446744073709551616}}])",
       "record 1 status.port: integer 18446744073709551616 out of range"},
      {R"([{"status":{"port":true}}])",
       "record 1 status.port: expected an integer, found a boolean"},
      {R"([{"status":{"port":{}}}])", "record 1 status.port: expected an integer, found an object"},
      {R"([{"status":{"cpuCores":[]}}])",
       "record 1 status.cpuCores: expected an integer, found an array"},
      {R"([{"ownerId":5}])", "record 1 ownerId: expected a string, found a number"},
      {R"([{"ownerId":1.5}])", "record 1 ownerId: expected a string, found a number"},
      {R"([{"OwnerId":false}])", "record 1 ownerId: expected a string, found a boolean"},
      {R"([{"status":{"phase":["DONE"]}}])",
       "record 1 status.phase: expected a string, found an array"},
      {R"([{"spec":[]}])", "record 1 spec: expected an object, found an array"},
      {R"([{"spec":"x"}])", "record 1 spec: expected an object, found a string"},
      {R"([{"status":0}])", "record 1 status: expected an object, found a number"},
      {R"([{},{"ownerId":"a"},{"ownerId":{}}])",
       "record 3 ownerId: expected a string, found an object"},
      {R"([{"ownerId":"a"},1])", "record 2: expected an object, found a number"},
      {R"(["x"])", "record 1: expected an object, found a string"},
      {R"([[]])", "record 1: expected an object, found an array"},
      {R"([true])", "record 1: expected an object, found a boolean"},
      {R"({"ownerId":"a"})", "expected an array or null, found an object"},
      {R"("[]")", "expected an array or null, found a string"},
      {"5", "expected an array or null, found a number"},
      {"false", "expected an array or null, found a boolean"},
  };
  // Integers out of range arrive by different events yet must read alike. 9223372036854775808
  // still fits an unsigned number and is refused in number_unsigned. -9223372036854775809 and
  // 18446744073709551616 fit no 64-bit type, so the library reports them as floats, and notInteger
  // recognises them by their literal being digits alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<std::vector<ComputeVM>> vms = DecodeList<ComputeVM>(c.body);
    // Has to stop the test and not just note the failure, since the next line calls error(), which
    // is undefined on a result that holds a list.
    ASSERT_FALSE(vms.has_value());
    EXPECT_EQ(vms.error().message(), c.error);
  }
}

// The wording is the library's, with its bracketed exception tag removed by parse_error, so these
// texts depend on nlohmann's messages. Columns count bytes from 1: [{"ownerId":"a"} has 16 bytes
// and its missing bracket is reported at column 17. In 01 the 0 is a complete number, so the
// complaint is about a second number at the 1, column 8.
TEST(DecodeVMs, ReportsSyntaxErrors) {
  struct Case {
    std::string body = {};
    std::string error = {};
  };
  const Case cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {" \n",
       "parse error at line 2, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {R"([{"ownerId":"a"})",
       "parse error at line 1, column 17: syntax error while parsing array - unexpected end of "
       "input; expected ']'"},
      {"[{\"ownerId\":\"a\xff\"}]",
       "parse error at line 1, column 15: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"a\xff'"},
      {R"([{"x":01}])",
       "parse error at line 1, column 8: syntax error while parsing object - unexpected number "
       "literal; expected '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<std::vector<ComputeVM>> vms = DecodeList<ComputeVM>(c.body);
    ASSERT_FALSE(vms.has_value());
    EXPECT_EQ(vms.error().message(), c.error);
  }
}

TEST(DecodeList, StopsAtTheRecordLimit) {
  struct Case {
    std::string body = {};
    size_t records = 0;      // when it decodes
    bool overLimit = false;  // else
  };
  const Case cases[] = {
      {"[]", 0},
      {"null", 0},
      {"[{},{},{}]", 3},
      {"[{\"ownerId\":\"a\"},null,{}] \n", 3},
      {"[{},{},{},{}]", 0, true},
      {"[null,null,null,null]", 0, true},
      {"[{},{},{},null]", 0, true},
      // Stops as the fourth begins: the broken rest is never read.
      {R"([{},{},{},{"ownerId": broken)", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    // With a limit of 3, three records pass, because the check is made as an element begins and
    // the closing bracket comes first. A null element counts like an object, as it also adds a
    // record.
    Result<std::vector<ComputeVM>> vms = DecodeList<ComputeVM>(c.body, 3);
    if (c.overLimit) {
      ASSERT_FALSE(vms.has_value());
      EXPECT_EQ(vms.error().message(), "more records than the limit of 3");
    } else {
      ASSERT_TRUE(vms.has_value()) << vms.error().message();
      EXPECT_EQ(vms->size(), c.records);
    }
  }
  Result<std::vector<ComputeAttachment>> atts =
      DecodeList<ComputeAttachment>(R"([{"status":{"id":"a"}},{"status":{"id":"b"}}])", 1);
  ASSERT_FALSE(atts.has_value());
  EXPECT_EQ(atts.error().message(), "more records than the limit of 1");
}

TEST(DecodeAttachments, ReadsOptionalTextsAndRejectsWrongTypes) {
  Result<std::vector<ComputeAttachment>> atts = DecodeList<ComputeAttachment>(
      R"([{"spec":{"VMID":"web-1","diskid":"d","DeletedAt":"2025","devicepath":"/dev/x"},)"
      R"("status":{"id":"a","updatedAt":"u"},"ownerid":"o"}])");
  ASSERT_TRUE(atts.has_value()) << atts.error().message();
  // createdAt and deviceName are not in the body, so the expected record leaves them at their
  // defaults; the comparison would show a value invented for either.
  EXPECT_EQ(
      *atts,
      (std::vector<ComputeAttachment>{{
          .Spec = {.VMID = "web-1", .DiskID = "d", .DeletedAt = "2025", .DevicePath = "/dev/x"},
          .Status = {.ID = "a", .UpdatedAt = "u"},
          .OwnerID = "o",
      }}));

  Result<std::vector<ComputeAttachment>> bad =
      DecodeList<ComputeAttachment>(R"([{"spec":{"deviceName":7}}])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "record 1 spec.deviceName: expected a string, found a number");
}

// Every text of one and two bytes, of three bytes from the bytes where
// escaping and UTF-8 checking change their minds, and of four bytes after
// each kind of four-byte lead: the writer must give what the library's dump
// gave, byte for byte, invalid sequences included.
TEST(EncodeVMs, WritesTextsExactlyAsTheDocumentTreeDid) {
  // Few enough values to try each triple: 27 bytes give 19,683 texts. They lie on both sides of
  // the points where a check flips; after e0, for instance, a second byte of 9f is refused and a0
  // is accepted.
  const unsigned char edges[] = {0x00, 0x08, 0x1f, 0x20, '"',  '\\', 'a',  0x7f, 0x80,
                                 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  const unsigned char leads4[] = {0xf0, 0xf1, 0xf4, 0xf5};
  // The quote, 7f and c0 cannot continue a sequence, so the combinations break a four-byte
  // sequence at each of its places. With the quote, the writer must replace what came before it
  // and still escape the quote itself.
  const unsigned char continuations[] = {'"', 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0};
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    // The casts are required: inside braces an int does not convert to char implicitly, as that
    // would narrow it.
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (unsigned char a : edges) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  }
  for (unsigned char a : leads4) {
    for (unsigned char b : continuations) {
      for (unsigned char c : continuations) {
        for (unsigned char d : continuations) {
          texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                           static_cast<char>(d)});
        }
      }
    }
  }
  // Runs of plain bytes of every length around the eight-byte steps, with a
  // byte to escape at each place.
  for (size_t n = 0; n < 20; ++n) {
    for (size_t at = 0; at <= n; ++at) {
      std::string t(n, 'x');
      t.insert(at, 1, '\n');
      texts.push_back(t);
      // Overwrites the line feed with a lead byte that has no continuation after it, just an x or
      // the end of the text. The same position is thus tried once with a byte to escape and once
      // with one to replace by U+FFFD.
      t[at] = '\xe9';
      texts.push_back(t);
    }
  }
  for (const std::string& t : texts) {
    ComputeVM vm;
    vm.OwnerID = t;
    const std::string list = encodeOneVM(vm);
    const size_t begin = list.find(R"("ownerId":)") + 10;
    const std::string written = list.substr(begin, list.size() - 2 - begin);
    // The arguments ask dump for the writer's own rules: no indentation, valid non-ASCII text left
    // as it is, invalid bytes replaced instead of throwing. ASSERT ends the test at the first
    // difference, which matters with 88,811 texts in the list.
    ASSERT_EQ(written,
              nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << testing::PrintToString(t);
  }
}

TEST(EncodeVMs, WritesRecordsExactlyAsTheDocumentTreeDid) {
  std::vector<ComputeVM> vms = {fullVM(), ComputeVM{}, fullVM()};
  vms[1].Status.Port = 0;
  // Puts an invalid byte and a control character into a member that is left out when empty, so
  // replacement, escaping and the leave-out rule meet in one place.
  vms[1].Status.UpdatedAt = "\xff\x01";
  vms[2].Spec.Password = "p\"w\n\xc3\xa9\xe2\x82";
  vms[2].Status.MemoryMb.reset();
  vms[2].Status.CPUCores = INT64_MIN;
  EXPECT_EQ(EncodeList<ComputeVM>(vms).value(), json_tree::EncodeList<ComputeVM>(vms));
}

TEST(EncodeAttachments, WritesExactlyAsTheDocumentTreeDid) {
  std::vector<ComputeAttachment> atts = {fullAttachment(), ComputeAttachment{}};
  atts[1].Spec.DeletedAt = "";
  atts[1].Status.UpdatedAt = "\x01\xc3";
  EXPECT_EQ(EncodeList<ComputeAttachment>(atts).value(),
            json_tree::EncodeList<ComputeAttachment>(atts));
}

// The quick scanner reads the lists a control plane sends, and reads them as
// the full reader does.
TEST(DecodeFast, TakesUsualListsAndAgreesWithTheFullReader) {
  // The temporary vector lives until the end of this full expression, so the span made from it
  // stays valid while the encoder reads it; the text it returns is its own copy.
  const std::string encoded =
      EncodeList<ComputeVM>(std::vector<ComputeVM>{fullVM(), ComputeVM{}, fullVM()}).value();
  const std::string bodies[] = {
      encoded,
      "null",
      "  null",
      "[]",
      "\t[ ]\r\n",
      "[null]",
      "[{}, null ,{ } ] \r\n\t ",
      R"([{"OWNERID":"t","Spec":{"MEMORYMB":-0,"cpucores":-9223372036854775808},"x":1}])",
      R"([{"status":{"port":5,"PORT":null,"memoryMb":9223372036854775807,"cpuCores":0}}])",
      R"([{"spec":{"name":"a","memoryMb":5},"SPEC":{"name":"b"},"status":null}])",
      R"([{"ownerId":"\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00","ownerId":"x\u0041"}])",
      "[{\"ownerId\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"}]",
      R"([{"unknown":{"a":[1,-2,{"b":null,"c":true,"d":false,"\u00e9\n":"s"}],"e":[]},"":0}])",
      R"([{"spec":{"spec":{"name":"nested, ignored"}}}])",
      "[{\"x\":" + std::string(64, '[') + std::string(64, ']') + "}]",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    std::optional<std::vector<ComputeVM>> fast = json_paths::DecodeFast<ComputeVM>(body, 100);
    Result<std::vector<ComputeVM>> full = json_paths::DecodeFull<ComputeVM>(body, 100);
    // Agreement alone would not be enough: a scanner that gave up on everything would never
    // disagree. The body with 64 nested brackets is the deepest it takes, as the outermost is read
    // at depth 0 and the innermost at 63; one more would ask for depth 64 and be refused.
    ASSERT_TRUE(fast.has_value());
    ASSERT_TRUE(full.has_value()) << full.error().message();
    EXPECT_EQ(*fast, *full);
  }
}

// Whatever is out of the ordinary goes to the full reader, so that its
// records and its error texts are the only ones.
TEST(DecodeFast, LeavesTheUnusualToTheFullReader) {
  const std::string bodies[] = {
      "",
      " ",
      "\xef\xbb\xbf[]",  // a byte order mark
      "[",
      "[{}",
      "[{},]",
      "[1]",
      "[[]]",
      "{}",
      "nul",
      R"([{"owner\u0049d":"escaped key"}])",
      "[{\"\xc5\xbftatus\":{}}]",  // a key letter in one of its non-ASCII cases
      R"([{"spec":{"memoryMb":1.0}}])",
      R"([{"spec":{"memoryMb":1e3}}])",
      R"([{"spec":{"memoryMb":9223372036854775808}}])",
      R"([{"spec":{"memoryMb":-9223372036854775809}}])",
      R"([{"spec":{"memoryMb":01}}])",
      R"([{"spec":{"memoryMb":"1"}}])",
      R"([{"ownerId":1}])",
      R"([{"spec":[]}])",
      R"([{"x":1.5}])",  // even ignored: 1E400 would fail the whole list
      R"([{"x":12345678901234567890}])",
      R"([{"x":"\ud800"}])",
      R"([{"x":"\udc00"}])",
      R"([{"x":"\q"}])",
      "[{\"x\":\"\x01\"}]",
      "[{\"x\":\"\xc0\x80\"}]",
      "[{\"x\":\"\xed\xa0\x80\"}]",
      "[{\"ownerId\":\"\xf4\x90\x80\x80\"}]",
      R"([{"x":tru}])",
      "[{\"x\":" + std::string(65, '[') + std::string(65, ']') + "}]",
      "[{},{},{},{}]",  // over the limit of 3
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(json_paths::DecodeFast<ComputeVM>(body, 3), std::nullopt);
    Result<std::vector<ComputeVM>> full = json_paths::DecodeFull<ComputeVM>(body, 3);
    Result<std::vector<ComputeVM>> list = DecodeList<ComputeVM>(body, 3);
    ASSERT_EQ(list.has_value(), full.has_value());
    // A refusal by the scanner is not yet an error. The byte order mark, the escaped key and the
    // ignored 1.5 all decode in the full reader, while "[{}" fails there too, so both outcomes
    // have to be compared.
    if (full) {
      EXPECT_EQ(*list, *full);
    } else {
      EXPECT_EQ(list.error().message(), full.error().message());
    }
  }
}

// A list decoded into the records of an earlier one is the list decoded
// afresh: nothing of the earlier records shows through, whichever reader
// reads it, and a failure is worded the same.
TEST(DecodeListInto, GivesWhatDecodeListGivesWhateverTheRecordsHeld) {
  const std::string encoded =
      EncodeList<ComputeVM>(std::vector<ComputeVM>{fullVM(), ComputeVM{}, fullVM()}).value();
  const std::string bodies[] = {
      encoded,
      "null",
      "[]",
      "[null]",
      "[{}, null ,{ } ]",
      R"([{"spec":{"name":"a","memoryMb":5},"SPEC":{"name":"b"},"status":null}])",
      R"([{"status":{"port":5,"PORT":null,"createdAt":"c"}},{"ownerId":"o"}])",
      R"([{"owner\u0049d":"escaped key, for the full reader"}])",
      R"([{"spec":{"memoryMb":1.0}}])",
      "[{},{},{},{}]",  // over the limit of 3
      "[{}",
  };
  // No record, fewer than the bodies hold and more than they hold. For the encoded list of three,
  // the quick scanner appends all three, or reuses one and appends two, or reuses three and cuts
  // the other two off with resize.
  const std::vector<ComputeVM> earlier[] = {
      {},
      {fullVM()},
      {fullVM(), fullVM(), fullVM(), fullVM(), fullVM()},
  };
  for (const std::vector<ComputeVM>& before : earlier) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(fmt::format("{} records before, {}", before.size(), body));
      // A fresh copy for each body, since decoding overwrites the records and a failed call leaves
      // them unspecified. For the same reason a failure is compared by its message and not by what
      // the records hold.
      std::vector<ComputeVM> records = before;
      Result<> into = DecodeListInto<ComputeVM>(body, records, 3);
      Result<std::vector<ComputeVM>> list = DecodeList<ComputeVM>(body, 3);
      ASSERT_EQ(into.has_value(), list.has_value());
      if (list) {
        EXPECT_EQ(records, *list);
      } else {
        EXPECT_EQ(into.error().message(), list.error().message());
      }
    }
  }
}

TEST(DecodeListInto, LeavesNoOptionalTextOfAnEarlierAttachment) {
  // Both old records have texts in all their optional members. The body names only vmId and
  // deviceName, so the rest must return to its defaults and the second record must disappear.
  std::vector<ComputeAttachment> records = {fullAttachment(), fullAttachment()};
  ASSERT_TRUE(
      DecodeListInto<ComputeAttachment>(R"([{"spec":{"vmId":"a","deviceName":"x"}}])", records)
          .has_value());
  EXPECT_EQ(records, (std::vector<ComputeAttachment>{{.Spec = {.VMID = "a", .DeviceName = "x"}}}));
}

// The point of decoding into kept records: the same list again takes no new
// storage for its texts.
TEST(DecodeListInto, KeepsTheStorageOfTheRecordsTexts) {
  ComputeVM vm = fullVM();
  // The text must be too long to fit inside the string object itself. A short one would be stored
  // within the record, and its address would stay the same whether or not any storage was reused.
  vm.Spec.Password = std::string(106, 'p');
  const std::string body = encodeOneVM(vm);
  std::vector<ComputeVM> records;
  ASSERT_TRUE(DecodeListInto<ComputeVM>(body, records).has_value());
  const char* password = records.at(0).Spec.Password.data();
  ASSERT_TRUE(DecodeListInto<ComputeVM>(body, records).has_value());
  // For two char pointers EXPECT_EQ compares the addresses, not the texts. They stay equal because
  // Clear empties each string with clear(), which keeps its buffer, where assigning a new record
  // would give the buffer up.
  EXPECT_EQ(records.at(0).Spec.Password.data(), password);
  EXPECT_EQ(records, std::vector<ComputeVM>{vm});
}

TEST(EncodeListInto, ReplacesWhatTheBufferHeld) {
  const std::vector<ComputeVM> lists[] = {{fullVM(), ComputeVM{}}, {}, {fullVM()}};
  // Longer than any of the encoded lists, so old characters left behind would show at the end. The
  // lists then shrink from two records to none and grow to one, all in the same buffer.
  std::string out(5000, 'x');
  for (const std::vector<ComputeVM>& vms : lists) {
    SCOPED_TRACE(vms.size());
    ASSERT_TRUE(EncodeListInto<ComputeVM>(vms, out).has_value());
    EXPECT_EQ(out, EncodeList<ComputeVM>(vms).value());
  }
}

}  // namespace
}  // namespace compute::wire
