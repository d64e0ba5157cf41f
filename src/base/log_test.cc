/*
 * Pins down the exact text of log lines and their parts: durations, times, quoting, whole records,
 * journal prefixes and excerpts. Most tests call the formatting functions directly and compare
 * full strings, setting the time zone first where a time is printed. The LogCapture fixture
 * instead sends records through Log and reads back the lines, to check the level filter and that
 * threads don't mix their output. The journal check runs against a temporary file, whose device
 * and inode stand for the stream.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <regex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/quote.h"
#include "support/env.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace compute::base {
namespace {

using namespace std::chrono_literals;

using testsupport::ScopedTZ;

TEST(FormatDuration, WritesHoursMinutesSecondsAndSubSecondUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // The cases sit on the borders between units: 999ns stays in nanoseconds, 1500ns moves to
  // microseconds, and 60s brings in the minutes. 100h + 1ns needs all nine fraction digits.
  // INT64_MIN has no positive counterpart in int64_t, so it shows that the magnitude is taken as
  // unsigned.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {12345678ns, "12.345678ms"},
      {1ms, "1ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FormatTime, LocalTimeWithMillisecondsAndZone) {
  // 2025-01-31T14:05:09.042987Z
  auto when = std::chrono::system_clock::time_point(1738332309042987us);
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(FormatTime(when), "2025-01-31T14:05:09.042Z");
  }
  {
    // POSIX zone strings count the other way round from the printed offset: "CET-1" is one hour
    // east of UTC and prints as +01:00, and "<-0330>3:30" prints as -03:30. Each zone has its own
    // block, so one ScopedTZ is destroyed before the next is made.
    ScopedTZ tz("CET-1");
    EXPECT_EQ(FormatTime(when), "2025-01-31T15:05:09.042+01:00");
  }
  {
    ScopedTZ tz("<-0330>3:30");
    EXPECT_EQ(FormatTime(when), "2025-01-31T10:35:09.042-03:30");
  }
  {
    ScopedTZ tz("UTC");  // before the epoch the milliseconds still count forward
    EXPECT_EQ(FormatTime(std::chrono::system_clock::time_point(-1ms)), "1969-12-31T23:59:59.999Z");
  }
}

TEST(Quote, EscapesLikeGoQuoting) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatRecord, QuotesOnlyTextsThatNeedIt) {
  ScopedTZ tz("UTC");
  auto when = std::chrono::system_clock::time_point(1738332309042000us);
  struct Case {
    std::string_view value;
    std::string_view want;
  };
  // A space, '=', quote, control character, invalid byte or the empty text calls for quotes;
  // printable non-ASCII text and the punctuation of a URL do not.
  const Case cases[] = {
      {"web-1", "v=web-1"},
      {"", R"(v="")"},
      {"a b", R"(v="a b")"},
      {"a=b", R"(v="a=b")"},
      {"say \"hi\"", R"(v="say \"hi\"")"},
      {"tab\there", R"(v="tab\there")"},
      {"line\n", R"(v="line\n")"},
      {"\xff", R"(v="\xff")"},
      {"caf\xc3\xa9", "v=caf\xc3\xa9"},
      {"nb\xc2\xa0sp", R"(v="nb\u00a0sp")"},
      {"http://127.0.0.1:8080/x?y", "v=http://127.0.0.1:8080/x?y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRecord(when, Level::kInfo, "m", {{"v", c.value}}),
              "time=2025-01-31T14:05:09.042Z level=INFO msg=m " + std::string(c.want));
  }
}

TEST(FormatRecord, WritesLevelMessageAndAttributesInOrder) {
  ScopedTZ tz("UTC");
  auto when = std::chrono::system_clock::time_point(1738332309042000us);
  EXPECT_EQ(FormatRecord(when, Level::kError, "vm start failed",
                         {{"ownerId", "a1"}, {"err", Error("port: busy")}}),
            "time=2025-01-31T14:05:09.042Z level=ERROR msg=\"vm start failed\" ownerId=a1 "
            "err=\"port: busy\"");
  // The attributes reach different Attr constructors: a duration is printed with its unit, and int
  // and size_t both go through the integer template into int64_t.
  EXPECT_EQ(FormatRecord(when, Level::kInfo, "compute ready",
                         {{"syncInterval", 1500ms}, {"n", -3}, {"sent", size_t{7}}}),
            "time=2025-01-31T14:05:09.042Z level=INFO msg=\"compute ready\" syncInterval=1.5s "
            "n=-3 sent=7");
  // With no attributes the line ends right after the message, without a trailing space.
  EXPECT_EQ(FormatRecord(when, Level::kWarn, "w", {}),
            "time=2025-01-31T14:05:09.042Z level=WARN msg=w");
}

// Whole lines as the logger writes them, time and line feed included.
class LogCapture : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const { return capture_.Records(); }

 private:
  // GoogleTest builds a new fixture for each TEST_F, so a test starts with its own capture and
  // doesn't see the records of another.
  testsupport::LogCapture capture_;
};

TEST_F(LogCapture, DropsDebugAndKeepsInfoAndAbove) {
  LogDebug("qmp send", {{"cmd", "x"}});
  LogInfo("i");
  LogWarn("w");
  LogError("e");
  auto got = lines();
  // Stops the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(" level=INFO msg=i\n"), std::string::npos);
  EXPECT_NE(got[1].find(" level=WARN msg=w\n"), std::string::npos);
  EXPECT_NE(got[2].find(" level=ERROR msg=e\n"), std::string::npos);
}

TEST_F(LogCapture, ConcurrentRecordsStayWholeLines) {
  // The threads use it by reference, so it must outlive both joins. At 5000 bytes a record, a line
  // broken up by the other thread would fail the comparison of its head or tail.
  const std::string big(5000, 'x');
  auto worker = [&](std::string_view name) {
    for (int i = 0; i < 200; ++i) LogInfo(name, {{"i", i}, {"pad", big}});
  };
  std::thread a(worker, "vm");
  std::thread b(worker, "attachment");
  a.join();
  b.join();
  auto got = lines();
  ASSERT_EQ(got.size(), 400u);
  const std::regex head(R"(time=\S+ level=INFO msg=(vm|attachment) i=\d+ pad=)");
  const std::string tail = big + "\n";
  for (const std::string& line : got) {
    // Guards the subtraction below, which is unsigned and would wrap on a line shorter than the
    // tail.
    ASSERT_GT(line.size(), tail.size());
    std::string start = line.substr(0, line.size() - tail.size());
    EXPECT_TRUE(std::regex_match(start, head)) << start;
    EXPECT_EQ(line.substr(start.size()), tail);
  }
}

TEST(IsJournalStream, MatchesTheNamedStreamOnly) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "stream";
  testsupport::WriteFile(path, "");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(IsJournalStream(fd.get(), (dev + ":" + ino).c_str()));
  // Near misses of the right name: the inode or device off by one, text after the inode, a missing
  // part, no colon, nothing at all, and letters for numbers.
  for (const std::string& other :
       {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino,
        dev + ":" + ino + "x", dev + ":", ":" + ino, dev, std::string(), std::string("a:b")}) {
    EXPECT_FALSE(IsJournalStream(fd.get(), other.c_str())) << other;
  }
  EXPECT_FALSE(IsJournalStream(fd.get(), nullptr));
  // The name is right here, but fstat fails on descriptor -1, and that must count as no match.
  EXPECT_FALSE(IsJournalStream(-1, (dev + ":" + ino).c_str()));
}

TEST(JournalPrefix, IsTheSyslogPriorityOfTheLevel) {
  EXPECT_EQ(JournalPrefix(Level::kError), "<3>");
  EXPECT_EQ(JournalPrefix(Level::kWarn), "<4>");
  EXPECT_EQ(JournalPrefix(Level::kInfo), "<6>");
  EXPECT_EQ(JournalPrefix(Level::kDebug), "<7>");
}

TEST(Excerpt, KeepsShortTextsAndCutsLongOnesAtACharacter) {
  EXPECT_EQ(Excerpt(""), "");
  // The default limit is 1024 bytes and is inclusive: a text of exactly that length comes back
  // unchanged, and one byte more is cut. The count in the marker is the length of the whole text,
  // not of what was dropped.
  EXPECT_EQ(Excerpt(std::string(1024, 'a')), std::string(1024, 'a'));
  EXPECT_EQ(Excerpt(std::string(1025, 'a')), std::string(1024, 'a') + "\u2026 (1025 bytes in all)");
  EXPECT_EQ(Excerpt("abcdef", 4), "abcd\u2026 (6 bytes in all)");
  // "é" is two bytes: it is never split, so the excerpt ends before it.
  EXPECT_EQ(Excerpt("abc\xc3\xa9z", 4), "abc\u2026 (6 bytes in all)");
  // A byte that is no UTF-8 counts as one character.
  EXPECT_EQ(Excerpt("ab\xff\xfez", 3), "ab\xff\u2026 (5 bytes in all)");
}

}  // namespace
}  // namespace compute::base
