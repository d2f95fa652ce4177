// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdlib>

namespace ovt::fuzz {

// A property every input must keep; a broken one is a crash the fuzzer reports.
inline void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace ovt::fuzz
