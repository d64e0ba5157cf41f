// What the fuzzers share: a property check that stops the run with the input's
// story when a round trip or a promise breaks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace compute::fuzz {

// Aborts, so that libFuzzer keeps the input, when ok is false.
inline void Check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace compute::fuzz
