// SPDX-License-Identifier: Apache-2.0
#include "web/downsample.h"

#include <algorithm>
#include <cmath>

namespace ovt::tool::web {

// Needs `times` in ascending order and a value for each. The indices returned ascend too, at most
// two per column.
std::vector<std::size_t> minMaxPerColumn(std::span<const double> times, std::span<const float> values, double from,
                                         double to, std::size_t columns) {
  // Both ends are included: for times 1, 2, 3, 4 and a range of 2 to 3, begin is 1 and end is 3.
  const auto begin = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), from) - times.begin());
  const auto end = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), to) - times.begin());
  std::vector<std::size_t> kept;
  if (begin >= end) return kept;
  columns = std::max<std::size_t>(columns, 1);
  if (end - begin <= 2 * columns) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!std::isnan(values[i])) kept.push_back(i);
    }
    return kept;
  }
  kept.reserve(2 * columns);
  // A range of no length puts everything in column 0 instead of dividing by zero.
  const double perColumn = to > from ? static_cast<double>(columns) / (to - from) : 0;
  std::size_t i = begin;
  while (i < end) {
    // A time equal to `to` falls one past the end: for 0 to 10 in 5 columns, 10 * 0.5 is 5, held
    // to 4.
    const auto column = std::min(static_cast<std::size_t>((times[i] - from) * perColumn), columns - 1);
    // `end` means that no value was found yet, which is how a column of only NaN adds nothing.
    std::size_t low = end, high = end;
    for (; i < end && std::min(static_cast<std::size_t>((times[i] - from) * perColumn), columns - 1) == column; ++i) {
      if (std::isnan(values[i])) continue;
      if (low == end || values[i] < values[low]) low = i;
      if (high == end || values[i] > values[high]) high = i;
    }
    if (low == end) continue;
    kept.push_back(std::min(low, high));
    if (low != high) kept.push_back(std::max(low, high));
  }
  return kept;
}

}  // namespace ovt::tool::web
