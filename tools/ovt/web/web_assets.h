// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string_view>

namespace ovt::tool::web {

// The page's files, built into the binary from web/ (and uPlot from its npm package):
// "index.html", "dashboard.js", "plots.js", "report.js", "style.css", "uPlot.js",
// "uPlot.css". None for another name.
std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace ovt::tool::web
