#include "base/error.h"

#include <cstring>

namespace compute {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}

}  // namespace compute
