// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>

namespace ovt::detail {

// The default Documents directory: $OVT_HOME, else $XDG_DATA_HOME/orvelant, else
// ~/.local/share/orvelant. Not created here.
std::filesystem::path defaultDocumentsDirectory();

}  // namespace ovt::detail
