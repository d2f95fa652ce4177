// SPDX-License-Identifier: Apache-2.0
// Arbitrary text through the user-defaults reader: it is taken or refused with an
// exception, and what it takes is written back as text that reads back the same.
#include <cstdint>
#include <exception>
#include <string_view>

#include "fuzz_check.h"
#include "platform/user_defaults_json.h"

using ovt::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ovt::detail::DefaultsValues values;
  try {
    values = ovt::detail::parseUserDefaults({reinterpret_cast<const char*>(data), size});
  } catch (const std::exception&) {
    return 0;  // damaged: the store starts empty and keeps the file aside
  }
  const std::string text = ovt::detail::formatUserDefaults(values);
  check(ovt::detail::parseUserDefaults(text) == values);
  return 0;
}
