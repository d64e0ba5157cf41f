/*
 * Checks the line sorter and the reply reader against tables of literal texts, each paired with
 * the answer expected for it. The tables lean on the edges: nested event members, the error marker
 * inside a value, records with members of the wrong type, and documents just at and just over the
 * size bound. One test measures memory instead, in a forked child that lowers its own address
 * space limit and reports through its exit status. The tests share no state, so their order does
 * not matter.
 */
#include "qmp/reply.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace compute::qmp {
namespace {

TEST(SortLine, TellsEventsFromRepliesAndSkipsTheRest) {
  struct Case {
    std::string line;
    LineKind kind;
  };
  // The skipped cases cover an empty line, plain text, an object cut off before its last brace,
  // and a whole value with text after it. An array or a bare string is valid JSON without an event
  // member, so it counts as a reply.
  const Case cases[] = {
      {"", LineKind::kSkip},
      {"not json", LineKind::kSkip},
      {"{\"return\": {}", LineKind::kSkip},
      {"{\"return\": {}} junk", LineKind::kSkip},
      {R"({"return": {}})", LineKind::kReply},
      {R"({"error": {"class": "GenericError", "desc": "x"}})", LineKind::kReply},
      {R"({"QMP": {"version": {}}})", LineKind::kReply},
      {R"([1, 2])", LineKind::kReply},
      {R"("text")", LineKind::kReply},
      {R"({"event": "DEVICE_DELETED", "data": {"device": "hot_d1"}})", LineKind::kEvent},
      {R"({"timestamp": {"seconds": 1}, "event": "RESUME"})", LineKind::kEvent},
      // Only a member of the line's own object makes an event.
      {R"({"return": {"event": "x"}})", LineKind::kReply},
      {R"([{"event": "x"}])", LineKind::kReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SortLine(c.line), c.kind);
  }
}

TEST(ParseReply, ReadsRepliesUpToTheBoundOnly) {
  EXPECT_EQ(ParseReply(R"({"return": "ok"})")["return"], "ok");
  EXPECT_TRUE(ParseReply("nope").is_discarded());
  EXPECT_TRUE(ParseReply("{} {}").is_discarded());
  // The text around the filler is 14 bytes: 12 before it, up to and including the opening quote of
  // the value, and 2 after it. A filler of kMaxDocumentBytes - 14 therefore lands exactly on the
  // bound, which still parses.
  const std::string atBound = "{\"return\": \"" + std::string(kMaxDocumentBytes - 14, 'x') + "\"}";
  ASSERT_EQ(atBound.size(), kMaxDocumentBytes);
  EXPECT_TRUE(ParseReply(atBound).is_object());
  // One more filler byte makes the text kMaxDocumentBytes + 1 long. It is still valid JSON, so
  // only the size check can discard it.
  const std::string over = "{\"return\": \"" + std::string(kMaxDocumentBytes - 13, 'x') + "\"}";
  EXPECT_TRUE(ParseReply(over).is_discarded());
}

// A 60 MB reply (under the 64 MiB line limit) with the address space bounded
// at 1 GiB: a document tree of it would need about 30 times its size.
TEST(SortLine, AHugeLineCostsAboutItsOwnSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the bound";
#else
  // The limit is set in a child because it holds for a whole process and the hard limit is lowered
  // with it; in the parent it would bind the tests that follow.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit bound{.rlim_cur = rlim_t{1} << 30, .rlim_max = rlim_t{1} << 30};
    // Exit status 3 marks a limit that could not be set, apart from 1 for a wrong answer. _exit
    // leaves without running the parent's exit handlers in the child.
    if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(3);
    std::string line = "{\"return\": [";
    const std::string entry = R"({"device": "none0", "inserted": {"node-name": "blk_d1"}},)";
    while (line.size() < (60u << 20)) line += entry;
    // Each entry ends in a comma, so an empty object has to follow the last one to keep the array
    // valid JSON.
    line += "{}]}";
    // The line must be sorted by a scan of all its bytes, while ParseReply must turn it down by
    // its size before building anything.
    const bool ok = SortLine(line) == LineKind::kReply && ParseReply(line).is_discarded();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An allocation failure that nobody catches aborts the child, so running out of address space
  // shows up here as a signal and not as an exit status.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(HasErrorMarker, IsTheQuotedWordAnywhere) {
  struct Case {
    std::string_view reply = {};
    bool marked = false;
  };
  // The marker includes both quotes and is case-sensitive: "errors" lacks the closing quote right
  // after the word, and "an error" lacks the opening one right before it.
  const Case cases[] = {{R"({"error": {}})", true},          {R"(["error"])", true},
                        {R"({"return": "error"})", true},    {R"("errors")", false},
                        {R"({"return": "Error"})", false},   {"error", false},
                        {R"({"return": "an error"})", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(HasErrorMarker(c.reply), c.marked);
  }
}

TEST(ReadReply, ReadsTheErrorRecordAndWhatTheMonitorPrinted) {
  struct Case {
    std::string_view text = {};
    bool refused = false;
    bool hasError = false;
    std::string_view errorClass = {};
    std::string_view desc = {};
    std::string_view problem = {};
    // nullopt means no return text at all, while an empty string means the monitor printed
    // nothing; the first two cases differ in just this.
    std::optional<std::string> printed = {};
  };
  // Fields left out of a case keep their defaults, so a case with only a text expects no refusal
  // and nothing read. With "error": null the member counts as absent, yet the quoted word in the
  // text still refuses.
  const Case cases[] = {
      {R"({"return": {}})"},
      {R"({"return": ""})", false, false, "", "", "", ""},
      {R"({"return": "OK\r\n"})", false, false, "", "", "", "OK\r\n"},
      {R"({"error": {"class": "GenericError", "desc": "boom"}})", true, true, "GenericError",
       "boom"},
      {R"({"error": {}})", true, true},
      {R"({"return": {"status": "paused"}, "error": null})", true},
      {R"({"error": "x"})", true, true, "", "", "error: expected an object, got string"},
      {R"({"error": {"class": 5}})", true, true, "", "",
       "error.class: expected a string, got number"},
      {R"({"error": {"class": "GenericError", "desc": []}})", true, true, "", "",
       "error.desc: expected a string, got array"},
      // The marker in a value refuses too, and a monitor's print is kept.
      {R"({"return": "error"})", true, false, "", "", "", "error"},
      {R"(["error"])", true},
      {"null"},
      {"not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reply r = ReadReply(c.text);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.Refused(), c.refused);
    EXPECT_EQ(r.HasError, c.hasError);
    EXPECT_EQ(r.Class, c.errorClass);
    EXPECT_EQ(r.Desc, c.desc);
    EXPECT_EQ(r.ErrorProblem, c.problem);
    EXPECT_EQ(r.Printed, c.printed);
  }
}

TEST(ReadReply, ClassJudgesFirstAndAReplyWithoutOneByItsText) {
  struct Case {
    std::string text = {};
    bool absent = false;  // Absent({"not found"})
    bool inUse = false;   // Says({"in use"})
  };
  // The first two cases hold the words but are no refusals, so both answers stay false. The last
  // one is longer than kMaxDocumentBytes, so it has no class and is judged by its raw text.
  const Case cases[] = {
      {R"({"return": {}})"},
      {R"({"return": "in use, not found"})"},
      {R"({"error": {"class": "DeviceNotFound", "desc": "Device 'hot_d_1' not found"}})", true},
      {R"({"error": {"class": "DeviceNotFound", "desc": "gone"}})", true},
      {R"({"error": {"class": "GenericError", "desc": "Device 'hot_d_1' not found"}})", true},
      {R"({"error": {"class": "GenericError", "desc": "Node blk_d_1 is in use"}})", false, true},
      {R"({"error": {"class": "GenericError", "desc": "Node blk_d_1 not found, or in use"}})", true,
       true},
      // Another class is read by its class alone.
      {R"({"error": {"class": "CommandNotFound", "desc": "x not found, in use"}})"},
      {R"({"error": {"class": "GenericError", "desc": "boom"}, "id": "not found in use"})"},
      // Without a class, the whole text is all there is.
      {R"({"error": "Node in use"})", false, true},
      {R"({"error": {"desc": "Device 'x' not found"}})", true},
      {R"({"error": "DeviceNotFound"})", true},
      {R"({"return": "error", "note": "not found"})", true},
      {"{\"error\": \"in use\", \"pad\": \"" + std::string(kMaxDocumentBytes, 'x') + "\"}", false,
       true},
  };
  for (const Case& c : cases) {
    // The trace is cut to 100 bytes because one case is over 1 MiB long.
    SCOPED_TRACE(c.text.substr(0, 100));
    Reply r = ReadReply(c.text);
    EXPECT_EQ(r.Absent({"not found"}), c.absent);
    EXPECT_EQ(r.Says({"in use"}), c.inUse);
  }
}

}  // namespace
}  // namespace compute::qmp
