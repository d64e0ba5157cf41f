/*
 * Changes process-wide state in constructors and puts the old state back in destructors:
 * environment variables, the time zone and the descriptor limit. Objects that cover the same state
 * must end in reverse order, or an outer value is restored too early and then overwritten.
 */
#include "support/env.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace compute::testsupport {
namespace {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(getEnv(name_)) {
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

ScopedTZ::ScopedTZ(const char* tz) {
  tz_.emplace("TZ", tz);
  ::tzset();
}

ScopedTZ::~ScopedTZ() {
  tz_.reset();  // the old value first, then the zone is read again
  ::tzset();
}

ScopedNoFreeDescriptor::ScopedNoFreeDescriptor() {
  if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) throw std::runtime_error("getrlimit failed");
  // open takes the lowest free number, and rlim_cur is one more than the highest number allowed.
  // With 0 to 4 taken, lowest is 5 and a limit of 5 leaves none to give out, while open
  // descriptors stay usable.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest < 0) throw std::runtime_error("open /dev/null failed");
  ::close(lowest);
  rlimit none = old_;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) throw std::runtime_error("setrlimit failed");
}

ScopedNoFreeDescriptor::~ScopedNoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &old_); }

std::string PathWith(const std::string& dir) {
  std::string path = dir;
  // An empty PATH adds no colon, since an empty entry would mean the current directory.
  if (std::optional<std::string> old = getEnv("PATH"); old && !old->empty()) path += ":" + *old;
  return path;
}

}  // namespace compute::testsupport
