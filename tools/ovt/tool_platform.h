// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>

#include "command.h"
#include "orvelant/platform/Platform.h"

namespace ovt::tool {

// Installs `platform` as the library's before its first use, with the Documents
// directory of --home (created when missing; else the library's default) and the
// library's log lines on stderr with --verbose, dropped otherwise. Fields of
// `platform` left empty get the library's defaults. `tap`, when set, wraps the factory
// of centrals (ovt scan --formats hears every advertisement through it).
using CentralTap = std::function<CentralFactory(CentralFactory inner)>;
void installPlatform(const GlobalOptions& global, Platform platform = {}, const CentralTap& tap = {});

// The same for a command that only reads the home: one that does not exist fails
// (a mistyped --home, most likely) and is not created.
void installPlatformToRead(const GlobalOptions& global);

}  // namespace ovt::tool
