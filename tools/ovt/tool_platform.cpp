#include "tool_platform.h"

#include <fmt/format.h>

#include <system_error>

#if OVT_WITH_BLUEZ
#include "orvelant/bluez/LinuxCentral.h"
#endif

namespace ovt::tool {

void installPlatform(const GlobalOptions& global, Platform platform, const CentralTap& tap) {
  if (!global.home.empty()) {
    std::error_code error;
    std::filesystem::create_directories(global.home, error);
    if (error) throw Failure(fmt::format("cannot use {} as home: {}", global.home, error.message()));
    platform.documentsDirectory = global.home;
  }
  if (global.verbose) {
    platform.log = std::make_shared<StderrLogSink>();
  } else {
    platform.log = std::make_shared<NullLogSink>();
  }
#if OVT_WITH_BLUEZ
  // Linked, not loaded as a plug-in, so that a static build of the tool has it too.
  if (!platform.makeCentral) platform.makeCentral = linuxCentralFactory(LinuxBackendOptions::fromEnvironment());
#endif
  if (tap && platform.makeCentral) platform.makeCentral = tap(std::move(platform.makeCentral));
  Platform::install(std::move(platform));
}

}  // namespace ovt::tool
