/*
 * Completes a platform with the home directory and log sink from the global options, then installs
 * it.
 */
#include "tool_platform.h"

#include <fmt/format.h>

#include <system_error>

namespace ovt::tool {

void installPlatform(const GlobalOptions& global, Platform platform) {
  if (!global.home.empty()) {
    std::error_code error;
    // This form reports through `error` instead of throwing; a directory that already exists is no
    // error.
    std::filesystem::create_directories(global.home, error);
    if (error) throw Failure(fmt::format("cannot use {} as home: {}", global.home, error.message()));
    platform.documentsDirectory = global.home;
  }
  if (global.verbose) {
    platform.log = std::make_shared<StderrLogSink>();
  } else {
    platform.log = std::make_shared<NullLogSink>();
  }
  Platform::install(std::move(platform));
}

}  // namespace ovt::tool
