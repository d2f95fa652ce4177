// SPDX-License-Identifier: Apache-2.0
#include "tool_platform.h"

#include <fmt/format.h>

#include <system_error>

#if OVT_WITH_BLUEZ
#include "orvelant/bluez/LinuxCentral.h"
#endif

namespace ovt::tool {

namespace {

void install(const GlobalOptions& global, Platform platform, const CentralTap& tap) {
  if (!global.home.empty()) platform.documentsDirectory = global.home;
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

}  // namespace

void installPlatform(const GlobalOptions& global, Platform platform, const CentralTap& tap) {
  if (!global.home.empty()) {
    std::error_code error;
    std::filesystem::create_directories(global.home, error);
    if (error) throw Failure(fmt::format("cannot use {} as home: {}", global.home, error.message()));
  }
  install(global, std::move(platform), tap);
}

void installPlatformToRead(const GlobalOptions& global) {
  install(global, {}, {});
  const auto& home = Platform::current().documentsDirectory;
  std::error_code error;
  if (!std::filesystem::is_directory(home, error)) {
    throw Failure(fmt::format("no home at {}: nothing was logged or tagged there (another --home?)", home.string()));
  }
}

}  // namespace ovt::tool
