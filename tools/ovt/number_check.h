// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <CLI/CLI.hpp>

namespace ovt::tool {

// The longest time an option takes, in seconds (about 31 years): a capture's latest time.
inline constexpr double kLongestSeconds = 1e9;

// A check for a number option: a finite number greater than `above` and at most
// `most`, refused with a message that says so ("expected a number greater than 0 and
// at most 1000000000, got nan"). CLI11's own ranges let NaN through and print their
// limits with all their digits.
CLI::Validator numberAboveAtMost(double above, double most);
// The same from `least` to `most`, both included.
CLI::Validator numberFrom(double least, double most);

}  // namespace ovt::tool
