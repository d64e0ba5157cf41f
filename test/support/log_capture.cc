/*
 * Collects log lines through a sink that the constructor installs and the destructor takes out;
 * Lines builds on Untimed, which works on the copy from Records.
 */
#include "support/log_capture.h"

#include <string_view>

#include "base/log.h"

namespace compute::testsupport {

LogCapture::LogCapture() {
  base::SetLogSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    records_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { base::SetLogSink({}); }

std::vector<std::string> LogCapture::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> LogCapture::Untimed() const {
  std::vector<std::string> out;
  // "t=1 level=info" gives "level=info", as the + 1 skips the space; without " level=", npos + 1
  // wraps to 0 and the whole record stays.
  for (const std::string& record : Records())
    out.push_back(record.substr(record.find(" level=") + 1));
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out = Untimed();
  for (std::string& line : out) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace compute::testsupport
