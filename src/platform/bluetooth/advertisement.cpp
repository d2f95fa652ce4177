// SPDX-License-Identifier: Apache-2.0
#include <array>
#include <cctype>

#include "orvelant/platform/BleCentral.h"

namespace ovt {
namespace {
// Converts address types to and from their text names, and tells which kind of random address an
// address text shows. Both lookups share one table indexed by the enumerator's value, so its order
// must be that of AddressType, and a new type needs its name at the same place.
constexpr std::array<const char*, 5> kAddressTypeNames = {"unknown", "public", "random_static", "random_resolvable",
                                                          "random_non_resolvable"};
}  // namespace

const char* addressTypeName(AddressType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < kAddressTypeNames.size() ? kAddressTypeNames[index] : "unknown";
}

std::optional<AddressType> addressTypeNamed(std::string_view name) {
  for (std::size_t i = 0; i < kAddressTypeNames.size(); ++i) {
    if (name == kAddressTypeNames[i]) return static_cast<AddressType>(i);
  }
  return std::nullopt;
}

AddressType randomAddressType(std::string_view address) {
  if (address.size() < 2 || !std::isxdigit(static_cast<unsigned char>(address[0]))) return AddressType::Unknown;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(address[0])));
  // One hex digit holds four bits, so shifting right by two leaves the top two: 'D' is 13 (1101)
  // and gives 11, '5' (0101) gives 01.
  const int top = (c <= '9' ? c - '0' : c - 'A' + 10) >> 2;  // the two most significant bits
  switch (top) {
    case 0b11:
      return AddressType::RandomStatic;
    case 0b01:
      return AddressType::RandomResolvable;
    case 0b00:
      return AddressType::RandomNonResolvable;
    default:
      return AddressType::Unknown;  // 10 is reserved
  }
}

}  // namespace ovt
