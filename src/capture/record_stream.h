// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <istream>
#include <span>

namespace ovt::detail {

// How much of a record's next part a capture stream still held.
enum class Filled {
  Whole,  // every byte asked for
  Empty,  // none: the stream ended cleanly before the part
  Short,  // some but not all: the capture was cut in the middle of a record
};

// Reads `into.size()` bytes of a capture record (an empty part is always Whole).
inline Filled fill(std::istream& in, std::span<std::uint8_t> into) {
  if (into.empty()) return Filled::Whole;
  in.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got == into.size()) return Filled::Whole;
  return got == 0 ? Filled::Empty : Filled::Short;
}

}  // namespace ovt::detail
