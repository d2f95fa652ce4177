// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ovt::detail {

// parseHexBytes into `out`, reusing its storage; false (and `out` of no meaning) when
// `text` is not hexadecimal bytes.
bool readHexBytes(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace ovt::detail
