// Test support: the logger's lines caught while an object lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace compute::testsupport {

// Sends every log line here instead of standard output while it lives; safe
// for lines written from several threads.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines as the logger wrote them: time first, line feed last.
  std::vector<std::string> Records() const;
  // The lines from "level=" on (the time dropped), line feed kept.
  std::vector<std::string> Untimed() const;
  // The lines from "level=" on, without their line feeds.
  std::vector<std::string> Lines() const;
  // Forgets the lines caught so far.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace compute::testsupport
