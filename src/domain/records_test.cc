#include "domain/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "domain/kept_ids.h"

namespace compute::domain {
namespace {

// One pass's IDs into ids, in order.
void pass(KeptIDs& ids, const std::vector<std::string>& list) {
  ids.Begin();
  for (const std::string& id : list) ids.Add(id);
  ids.Finish();
}

TEST(KeptIDs, HoldsEachPassesIDsAndNoOther) {
  // Short IDs stay inside their strings: a list that grows moves them.
  const std::vector<std::vector<std::string>> passes = {
      {"a", "b"},
      {"a", "b"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q"},
      {"b", "a"},
      {"a"},
      {},
      {"x", "x", std::string(40, 'y')},
      {"x", "x", std::string(40, 'y')},
  };
  const std::vector<std::string> probes = {"a", "b", "c", "q", "x", std::string(40, 'y'), "z", ""};
  KeptIDs ids;
  for (const std::vector<std::string>& list : passes) {
    SCOPED_TRACE(::testing::PrintToString(list));
    std::vector<std::string> copy = list;
    pass(ids, copy);
    copy.assign(copy.size(), "overwritten");  // the set holds its own copies
    for (const std::string& probe : probes) {
      const bool want = std::find(list.begin(), list.end(), probe) != list.end();
      EXPECT_EQ(ids.Contains(probe), want) << probe;
    }
    EXPECT_EQ(ids.Empty(), list.empty());
  }
}

TEST(KeptIDs, AnUnfinishedPassIsRebuiltByTheNext) {
  KeptIDs ids;
  pass(ids, {"a", "b"});
  ids.Begin();
  ids.Add("a");
  ids.Add("x");  // a pass that ends here, by an exception say
  pass(ids, {"a", "x"});
  EXPECT_TRUE(ids.Contains("a"));
  EXPECT_TRUE(ids.Contains("x"));
  EXPECT_FALSE(ids.Contains("b"));
}

}  // namespace
}  // namespace compute::domain
