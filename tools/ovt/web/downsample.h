// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ovt::tool::web {

// The points of a series worth drawing at `columns` pixel columns over [from, to]: in
// each column, the point with the smallest value and the one with the largest, in time
// order (one when they are the same), so that the line drawn from them covers the same
// pixels as the line through every point. When the range holds no more than two points
// per column, every point in it is kept. `times` ascend; points whose value is NaN and
// points outside [from, to] are left out. Gives indices into `times`, ascending.
std::vector<std::size_t> minMaxPerColumn(std::span<const double> times, std::span<const float> values, double from,
                                         double to, std::size_t columns);

}  // namespace ovt::tool::web
