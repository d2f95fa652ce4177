// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ovt::detail {

// Time arithmetic on the clocks' 64-bit nanoseconds that stops at the ends of their
// range instead of overflowing, for times that come from outside input or a scale
// factor. Outside that range a time means "never" or "long ago", which is what a
// saturated value does.

// `nanoseconds` (as a double) rounded toward zero and held within the range; NaN gives 0.
inline std::chrono::nanoseconds clampedNanoseconds(double nanoseconds) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(nanoseconds)) return std::chrono::nanoseconds(0);
  if (nanoseconds >= kLimit) return std::chrono::nanoseconds::max();
  if (nanoseconds <= -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

inline std::chrono::nanoseconds saturatingSeconds(double seconds) { return clampedNanoseconds(seconds * 1e9); }

inline std::chrono::nanoseconds saturatingScale(std::chrono::nanoseconds d, double factor) {
  return clampedNanoseconds(static_cast<double>(d.count()) * factor);
}

inline std::chrono::nanoseconds saturatingAdd(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(sum);
}

inline std::chrono::nanoseconds saturatingDifference(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &difference)) {
    return b.count() < 0 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(difference);
}

template <typename Clock>
std::chrono::time_point<Clock, std::chrono::nanoseconds> saturatingAdd(
    std::chrono::time_point<Clock, std::chrono::nanoseconds> t, std::chrono::nanoseconds d) {
  return std::chrono::time_point<Clock, std::chrono::nanoseconds>(saturatingAdd(t.time_since_epoch(), d));
}

template <typename Clock>
std::chrono::nanoseconds saturatingDifference(std::chrono::time_point<Clock, std::chrono::nanoseconds> a,
                                              std::chrono::time_point<Clock, std::chrono::nanoseconds> b) {
  return saturatingDifference(a.time_since_epoch(), b.time_since_epoch());
}

}  // namespace ovt::detail
