// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/platform/Platform.h"

namespace ovt::detail {

// The process-wide platform, for a part of the library that takes its components now (the
// engine, the store stack): from then on Platform::install refuses another platform.
const Platform& takeComponents();

}  // namespace ovt::detail
