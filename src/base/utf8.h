// UTF-8 lives in text/utf8.h. The check command still names the validator as
// base's; this alias goes once that caller names text's.
#pragma once

#include "text/utf8.h"

namespace compute::base {

using text::ValidUTF8;

}  // namespace compute::base
