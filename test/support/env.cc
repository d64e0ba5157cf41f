#include "support/env.h"

#include <stdlib.h>
#include <time.h>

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

std::string PathWith(const std::string& dir) {
  std::string path = dir;
  if (std::optional<std::string> old = getEnv("PATH"); old && !old->empty()) path += ":" + *old;
  return path;
}

}  // namespace compute::testsupport
