// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>

#include "web/series_store.h"

namespace ovt::tool::web {

// One HTML file that plots every device's series as the live page does, with uPlot,
// the scripts and the data inside it: it needs no server and no network, and its
// Content-Security-Policy lets it load nothing. Each series is downsampled to
// `columns`, so the file stays small for a log of any size.
std::string plotReport(SeriesStore& series, const std::string& title, std::size_t columns);

}  // namespace ovt::tool::web
