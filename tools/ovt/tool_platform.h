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

}  // namespace ovt::tool
