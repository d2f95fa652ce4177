// SPDX-License-Identifier: Apache-2.0
#include "number_check.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace ovt::tool {
namespace {

// Builds the check behind both public functions, which differ only in whether the lower limit
// itself is allowed. The wording of the range is made once and copied into the lambda, since CLI11
// calls it later.
CLI::Validator numberIn(double low, bool lowIncluded, double high) {
  const std::string expected = lowIncluded ? fmt::format("a number from {} to {}", low, high)
                                           : fmt::format("a number greater than {} and at most {}", low, high);
  return CLI::Validator(
      [=](std::string& input) -> std::string {
        double value = 0;
        // Infinity and NaN are refused here, whatever the limits.
        const bool read = CLI::detail::lexical_cast(input, value) && std::isfinite(value);
        // An empty string tells CLI11 that the input is accepted; other text is the error.
        if (read && (lowIncluded ? value >= low : value > low) && value <= high) return {};
        return fmt::format("expected {}, got \"{}\"", expected, input);
      },
      fmt::format("NUMBER {} {} to {}", lowIncluded ? "from" : "above", low, high));
}

}  // namespace

CLI::Validator numberAboveAtMost(double above, double most) { return numberIn(above, false, most); }
CLI::Validator numberFrom(double least, double most) { return numberIn(least, true, most); }

}  // namespace ovt::tool
