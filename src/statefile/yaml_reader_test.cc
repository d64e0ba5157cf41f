/*
 * Pins down what UnmarshalList accepts and returns, and the exact message when it fails. The round
 * trips feed it MarshalList's output and compare whole records; the other tests use handwritten
 * YAML in forms the writer does not produce, apart from the bare empty list, so the full reader
 * decides them. Expected records start from default values and set only what the text gives, which
 * makes the comparison also catch a field filled by mistake. Error cases compare the complete
 * message, with its position, so a change of wording in the reader has to be matched here.
 */
#include "statefile/yaml_reader.h"

#include <gtest/gtest.h>

#include "statefile/test_texts.h"
#include "statefile/yaml_writer.h"

namespace compute::statefile {
namespace {

using domain::ComputeAttachment;
using domain::ComputeVM;

// UnmarshalList tries the quick reader first, so this checks the writer against the readers as
// callers meet them, not against libyaml alone.
TEST(RoundTrip, EveryVMTextReadsBackUnchanged) {
  for (const std::string& t : TrickyTexts()) {
    SCOPED_TRACE(testing::PrintToString(t));
    std::vector<ComputeVM> vms = {
        {.Spec = {.Name = t, .MemoryMb = 1, .CPUCores = -1, .Login = t, .Password = t},
         .Status = {.ID = t, .Port = 0, .CreatedAt = t, .UpdatedAt = t, .Phase = t},
         .OwnerID = t},
        {.Status = {.ID = "next"}, .OwnerID = t},  // a block scalar must end before this
    };
    Result<std::string> text = MarshalList<ComputeVM>(vms);
    // Writing is checked apart from reading, so a failure shows which half broke; reading failures
    // also print the text.
    ASSERT_TRUE(text) << text.error().message();
    Result<std::vector<ComputeVM>> back = UnmarshalList<ComputeVM>(*text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
    EXPECT_EQ(*back, vms) << *text;
  }
}

// The optional texts hold a value here; absent ones have their own test below.
TEST(RoundTrip, EveryAttachmentTextReadsBackUnchanged) {
  for (const std::string& t : TrickyTexts()) {
    SCOPED_TRACE(testing::PrintToString(t));
    std::vector<ComputeAttachment> atts = {
        {.Spec = {.VMID = t, .DiskID = t, .DeviceName = t, .DeletedAt = t, .DevicePath = t},
         .Status = {.ID = t, .CreatedAt = t, .UpdatedAt = t, .Phase = t},
         .OwnerID = t},
    };
    Result<std::string> text = MarshalList<ComputeAttachment>(atts);
    ASSERT_TRUE(text) << text.error().message();
    Result<std::vector<ComputeAttachment>> back = UnmarshalList<ComputeAttachment>(*text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
    EXPECT_EQ(*back, atts) << *text;
  }
}

// The two records mirror each other, so each optional text is once absent and once present but
// empty. A reader that turned null into an empty text, or the reverse, would fail on one of them.
TEST(RoundTrip, AbsentStaysAbsentAndPresentEmptyStaysPresent) {
  std::vector<ComputeAttachment> atts = {
      {.Spec = {.DeviceName = std::nullopt, .DeletedAt = "", .DevicePath = std::nullopt}},
      {.Spec = {.DeviceName = "", .DeletedAt = std::nullopt, .DevicePath = ""}},
  };
  std::vector<ComputeAttachment> back =
      UnmarshalList<ComputeAttachment>(MarshalList<ComputeAttachment>(atts).value()).value();
  EXPECT_EQ(back, atts);

  // The same for numbers: a present 0 must not come back as absent, nor null as 0.
  std::vector<ComputeVM> vms = {
      {.Status = {.MemoryMb = 0, .CPUCores = std::nullopt, .Port = 0}},
      {.Status = {.MemoryMb = std::nullopt, .CPUCores = 0, .Port = std::nullopt}},
  };
  EXPECT_EQ(UnmarshalList<ComputeVM>(MarshalList<ComputeVM>(vms).value()).value(), vms);
}

TEST(UnmarshalVMs, EmptyOrNullDocumentsGiveAnEmptyList) {
  // Only "[]\n" is the writer's own form; the others go to the full reader. The last text has an
  // unclosed list in its second document, which must not matter because reading ends with the
  // first.
  for (std::string_view text : {"", "\n", "# only a comment\n", "[]", "[]\n", "null", "~\n",
                                "---\n", "--- null\n...\n", "[]\n--- [1, 2\n"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    Result<std::vector<ComputeVM>> vms = UnmarshalList<ComputeVM>(text);
    ASSERT_TRUE(vms) << vms.error().message();
    EXPECT_TRUE(vms->empty());
  }
}

TEST(UnmarshalVMs, ReadsOnlyTheFirstDocument) {
  Result<std::vector<ComputeVM>> vms = UnmarshalList<ComputeVM>(
      "- ownerid: first\n"
      "---\n"
      "- ownerid: second\n");
  ASSERT_TRUE(vms) << vms.error().message();
  // Fatal, because the next line indexes the first record.
  ASSERT_EQ(vms->size(), 1u);
  EXPECT_EQ((*vms)[0].OwnerID, "first");

  // Even a broken second document is never looked at.
  vms = UnmarshalList<ComputeVM>("- ownerid: first\n...\n--- {[: broken\n");
  ASSERT_TRUE(vms) << vms.error().message();
  EXPECT_EQ(vms->size(), 1u);
}

// Null has several spellings here: a tilde, the word, nothing at all, and the tag !!null, which
// wins over the 12 it stands before. The keys also come with status ahead of spec, an order the
// full reader takes as well as any other.
TEST(UnmarshalVMs, MissingKeysLeaveZeroValuesAndNullMakesOptionalsAbsent) {
  Result<std::vector<ComputeVM>> vms = UnmarshalList<ComputeVM>(
      "- status:\n"
      "    id: vm-1\n"
      "    port: ~\n"
      "    memorymb: !!null 12\n"
      "    cpucores: 4\n"
      "  spec:\n"
      "    name: null\n"
      "    memorymb:\n"
      "- spec: null\n"
      "  status:\n"
      "- null\n"
      "-\n");
  ASSERT_TRUE(vms) << vms.error().message();
  ComputeVM first;
  first.Status.ID = "vm-1";
  first.Status.CPUCores = 4;
  // Four records are expected, as the bare dash and the null item each count as a record with
  // default values, and so does the one whose spec and status are both null.
  EXPECT_EQ(*vms, (std::vector<ComputeVM>{first, {}, {}, {}}));
}

// The misspelled keys count as unknown ones. If case were ignored, ownerId, OWNERID and ownerid
// would be one key given three times, and the text would fail as a repetition.
TEST(UnmarshalVMs, KeysMatchExactlySoOtherSpellingsAreIgnored) {
  Result<std::vector<ComputeVM>> vms = UnmarshalList<ComputeVM>(
      "- ownerId: wire-key\n"
      "  OWNERID: shouted\n"
      "  spec:\n"
      "    memoryMb: 1024\n"
      "    Name: x\n"
      "  ownerid: exact\n");
  ASSERT_TRUE(vms) << vms.error().message();
  ComputeVM want;
  want.OwnerID = "exact";
  EXPECT_EQ(*vms, (std::vector<ComputeVM>{want}));
}

// Skipping has to use up the whole value, however deep, or the keys after it would be read at the
// wrong place; hence the known keys behind each unknown one. The key [complex, key] is a list, so
// it cannot be matched as a name at all, and its value must go with it.
TEST(UnmarshalVMs, UnknownKeysAndTheirSubtreesAreSkipped) {
  Result<std::vector<ComputeVM>> vms = UnmarshalList<ComputeVM>(
      "- extra: {a: [1, 2, {b: c}], d: e}\n"
      "  spec:\n"
      "    name: web\n"
      "    notes:\n"
      "      - one\n"
      "      - {two: 2}\n"
      "    ? [complex, key]\n"
      "    : value\n"
      "    cpucores: 2\n"
      "  status: {id: vm-1, color: blue}\n"
      "  ownerid: web-1\n");
  ASSERT_TRUE(vms) << vms.error().message();
  ComputeVM want;
  want.Spec.Name = "web";
  want.Spec.CPUCores = 2;
  want.Status.ID = "vm-1";
  want.OwnerID = "web-1";
  EXPECT_EQ(*vms, (std::vector<ComputeVM>{want}));
}

TEST(UnmarshalVMs, IntegersInTheCoreSchemaForms) {
  struct Case {
    std::string_view literal = {};
    int64_t want = 0;
  };
  // A leading zero does not mean octal, so 010 is 10; octal needs 0o, where 17 is 8 + 7 = 15, and
  // 0x1F is 16 + 15 = 31. The two long literals are the ends of the signed 64-bit range. An
  // explicit !!int makes even the quoted "13" an integer, though quotes without the tag are
  // refused, as the error cases show.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"010", 10},
      {"0x1F", 31},
      {"0o17", 15},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", -9223372036854775807 - 1},
      {"!!int 12", 12},
      {"!!int \"13\"", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Result<std::vector<ComputeVM>> vms =
        UnmarshalList<ComputeVM>(fmt::format("- status:\n    port: {}\n", c.literal));
    ASSERT_TRUE(vms) << vms.error().message();
    ASSERT_EQ(vms->size(), 1u);
    // Port is optional, and an absent one compares unequal to any number, so this also fails if
    // the key was not read.
    EXPECT_EQ((*vms)[0].Status.Port, c.want);
  }
}

// A text member takes the characters of the scalar and not the value YAML might resolve them to:
// 0x1F stays four characters and does not become 31.
TEST(UnmarshalVMs, TextFieldsTakeAnyScalarAsWritten) {
  Result<std::vector<ComputeVM>> vms = UnmarshalList<ComputeVM>(
      "- spec:\n"
      "    name: 123\n"
      "    login: true\n"
      "    password: ''\n"
      "  ownerid: !!str 0x1F\n");
  ASSERT_TRUE(vms) << vms.error().message();
  // Password is not set here because the empty quoted text equals its default.
  ComputeVM want;
  want.Spec.Name = "123";
  want.Spec.Login = "true";
  want.OwnerID = "0x1F";
  EXPECT_EQ(*vms, (std::vector<ComputeVM>{want}));
}

TEST(UnmarshalVMs, FailsTheWholeFileWithTheLineAndWhatWasWrong) {
  struct Case {
    std::string_view name = {};
    std::string_view text = {};
    std::string_view err = {};
  };
  // Lines and columns count from one and point at the offending value or key: in "    memorymb:
  // lots" four spaces, nine characters of key and colon and one space put the value at column 15.
  // The UTF-8 case instead gives a byte offset counted from zero, as the 11 bytes of "- ownerid: "
  // stand before the bad one. Repeated keys and aliases fail even inside an unknown key's value,
  // so skipped parts are still checked.
  const Case cases[] = {
      {"repeated record key", "- ownerid: a\n  ownerid: b\n",
       "line 2 column 3: mapping key \"ownerid\" already defined"},
      {"repeated nested key", "- spec:\n    name: a\n    name: a\n",
       "line 3 column 5: mapping key \"name\" already defined"},
      {"repeated key in an unknown subtree", "- ownerid: a\n  extra: {x: 1, y: [{z: 1, z: 2}]}\n",
       "line 2 column 28: mapping key \"z\" already defined"},
      {"repeated key spelled in another style", "- ownerid: a\n  'ownerid': b\n",
       "line 2 column 3: mapping key \"ownerid\" already defined"},
      {"word where an integer belongs", "- spec:\n    memorymb: lots\n",
       "line 2 column 15: record 1 spec.memorymb: expected an integer, found text \"lots\""},
      {"quoted integer", "- status:\n    port: \"22\"\n",
       "line 2 column 11: record 1 status.port: expected an integer, found text \"22\""},
      {"single-quoted integer", "- status:\n    cpucores: '2'\n",
       "line 2 column 15: record 1 status.cpucores: expected an integer, found text \"2\""},
      {"list where a record belongs", "- - x\n",
       "line 1 column 3: record 1: expected a mapping, found a list"},
      {"fraction", "- spec:\n    cpucores: 1.5\n",
       "line 2 column 15: record 1 spec.cpucores: expected an integer, found text \"1.5\""},
      {"integer with underscores", "- spec:\n    cpucores: 1_000\n",
       "line 2 column 15: record 1 spec.cpucores: expected an integer, found text \"1_000\""},
      {"integer out of range", "- spec:\n    cpucores: 9223372036854775808\n",
       "line 2 column 15: record 1 spec.cpucores: integer 9223372036854775808 out of range"},
      {"mapping where the list belongs", "ownerid: a\n",
       "line 1 column 1: document: expected a list of records, found a mapping"},
      {"text where the list belongs", "just words\n",
       "line 1 column 1: document: expected a list of records, found a scalar"},
      {"list where a mapping belongs", "- ownerid: a\n- spec: [1]\n",
       "line 2 column 9: record 2 spec: expected a mapping, found a list"},
      {"text where a mapping belongs", "- status: up\n",
       "line 1 column 11: record 1 status: expected a mapping, found a scalar"},
      {"mapping where a text belongs", "- ownerid: {a: b}\n",
       "line 1 column 12: record 1 ownerid: expected a text, found a mapping"},
      {"list where an integer belongs", "- spec:\n    memorymb: [1]\n",
       "line 2 column 15: record 1 spec.memorymb: expected an integer, found a list"},
      {"alias", "- ownerid: &o a\n- ownerid: *o\n", "line 2 column 12: aliases are not supported"},
      {"alias in an unknown subtree", "- ownerid: &o a\n  extra: [*o]\n",
       "line 2 column 11: aliases are not supported"},
      {"alias as the record", "- &r {ownerid: a}\n- *r\n",
       "line 2 column 3: aliases are not supported"},
      {"unclosed flow list", "- extra: [1, 2\n",
       "line 2 column 1: did not find expected ',' or ']' (while parsing a flow sequence at "
       "line 1 column 10)"},
      {"bad indentation", "- spec:\n    name: a\n   login: b\n",
       "line 3 column 4: did not find expected key (while parsing a block mapping at line 1 "
       "column 3)"},
      {"unterminated quote", "- ownerid: \"abc\n",
       "line 2 column 1: found unexpected end of stream (while scanning a quoted scalar at "
       "line 1 column 12)"},
      {"junk after the list", "[]\n]\n", "line 2 column 1: did not find expected <document start>"},
      {"not UTF-8", "- ownerid: \xff\n", "byte 11: invalid leading UTF-8 octet #FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<ComputeVM>> vms = UnmarshalList<ComputeVM>(c.text);
    // Fatal, since there is no error to read from a success; it also ends the test, so later cases
    // do not run.
    ASSERT_FALSE(vms);
    EXPECT_EQ(vms.error().message(), c.err);
  }
}

// The brackets are balanced, so only their depth can fail the text, and the error must come early,
// without reading to the innermost level.
TEST(UnmarshalVMs, DeepNestingUnderAnUnknownKeyFailsTheFile) {
  // Forty thousand levels would hold libyaml's scanner for seconds.
  const std::string text =
      "- ownerid: a\n  extra: " + std::string(40000, '[') + std::string(40000, ']') + "\n";
  Result<std::vector<ComputeVM>> vms = UnmarshalList<ComputeVM>(text);
  ASSERT_FALSE(vms);
  // The first bracket stands at column 10, after "  extra: ", so column 72 holds the 63rd. The
  // list of records and the record's mapping are two levels already, which makes that bracket
  // level 65, the first beyond the limit.
  EXPECT_EQ(vms.error().message(), "line 2 column 72: nesting deeper than 64 levels");
}

TEST(UnmarshalAttachments, ReadsOptionalTextsAndFailsOnWrongKinds) {
  Result<std::vector<ComputeAttachment>> atts = UnmarshalList<ComputeAttachment>(
      "- spec:\n"
      "    devicename: ''\n"
      "    deletedat: ~\n"
      "    devicepath: /dev/sdb\n"
      "  status: {id: a1}\n");
  ASSERT_TRUE(atts) << atts.error().message();
  ComputeAttachment want;
  // Assigning the empty text makes the optional present, as the quoted empty value must; DeletedAt
  // is left alone because the tilde has to leave it absent.
  want.Spec.DeviceName = "";
  want.Spec.DevicePath = "/dev/sdb";
  want.Status.ID = "a1";
  EXPECT_EQ(*atts, (std::vector<ComputeAttachment>{want}));

  // An optional member allows null but not another kind of value. The list opens at column 17,
  // after four spaces, the key with its colon and one space.
  atts = UnmarshalList<ComputeAttachment>("- spec:\n    devicepath: [a]\n");
  ASSERT_FALSE(atts);
  EXPECT_EQ(atts.error().message(),
            "line 2 column 17: record 1 spec.devicepath: expected a text, found a list");
}

}  // namespace
}  // namespace compute::statefile
