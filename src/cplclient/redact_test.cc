#include "cplclient/redact.h"

#include <gtest/gtest.h>

namespace compute::cplclient {
namespace {

TEST(RedactedURL, HidesOnlyThePasswordOfTheUserInformation) {
  struct Case {
    std::string_view url;
    std::string_view want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://cpl.example/base/path?x=1", "https://cpl.example/base/path?x=1"},
      {"https://agent:s3cret@cpl.example/cpl", "https://agent:xxxxx@cpl.example/cpl"},
      {"https://agent:p@ss:w@rd@cpl.example", "https://agent:xxxxx@cpl.example"},
      {"https://agent@cpl.example/", "https://agent@cpl.example/"},
      {"https://:s3cret@cpl.example", "https://:xxxxx@cpl.example"},
      {"https://cpl.example/a@b:c", "https://cpl.example/a@b:c"},  // '@' in the path only
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactedURL(c.url), c.want);
  }
}

}  // namespace
}  // namespace compute::cplclient
