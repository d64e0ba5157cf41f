#include "qmp/reply.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace compute::qmp {
namespace {

TEST(SortLine, TellsEventsFromRepliesAndSkipsTheRest) {
  struct Case {
    std::string line;
    LineKind kind;
  };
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
  const std::string atBound = "{\"return\": \"" + std::string(kMaxDocumentBytes - 14, 'x') + "\"}";
  ASSERT_EQ(atBound.size(), kMaxDocumentBytes);
  EXPECT_TRUE(ParseReply(atBound).is_object());
  const std::string over = "{\"return\": \"" + std::string(kMaxDocumentBytes - 13, 'x') + "\"}";
  EXPECT_TRUE(ParseReply(over).is_discarded());
}

// A 60 MB reply (under the 64 MiB line limit) with the address space bounded
// at 1 GiB: a document tree of it would need about 30 times its size.
TEST(SortLine, AHugeLineCostsAboutItsOwnSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the bound";
#else
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit bound{.rlim_cur = rlim_t{1} << 30, .rlim_max = rlim_t{1} << 30};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(3);
    std::string line = "{\"return\": [";
    const std::string entry = R"({"device": "none0", "inserted": {"node-name": "blk_d1"}},)";
    while (line.size() < (60u << 20)) line += entry;
    line += "{}]}";
    const bool ok = SortLine(line) == LineKind::kReply && ParseReply(line).is_discarded();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace compute::qmp
