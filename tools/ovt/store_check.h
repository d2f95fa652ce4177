// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace ovt::tool {

// Opens the store if nothing has yet, and fails (exit status 1) with `what` and the
// cause when it is unavailable, or, with `mustHaveSaved`, when its latest save failed.
void checkStore(const std::string& what, bool mustHaveSaved);

}  // namespace ovt::tool
