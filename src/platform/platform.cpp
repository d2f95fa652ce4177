// SPDX-License-Identifier: Apache-2.0
#include "orvelant/platform/Platform.h"

#include <mutex>

#include "platform/default_backends.h"
#include "platform/documents_directory.h"
#include "platform/log.h"
#include "platform/platform_components.h"

namespace ovt {
namespace {
std::mutex gMutex;
// Set once the engine or the store stack has taken its components from the platform.
bool gTaken = false;
// Replaced platforms stay alive: components taken from them may still be in use.
std::vector<std::shared_ptr<Platform>>& installed() {
  static auto* list = new std::vector<std::shared_ptr<Platform>>();
  return *list;
}
}  // namespace

Platform Platform::withDefaults(Platform p) {
  if (!p.clock) p.clock = std::make_shared<SystemClock>();
  if (!p.mainQueue) p.mainQueue = DispatchQueue::create("main");
  if (!p.log) p.log = std::make_shared<StderrLogSink>();
  if (p.documentsDirectory.empty()) p.documentsDirectory = detail::defaultDocumentsDirectory();
  if (!p.userDefaults) p.userDefaults = UserDefaults::open(p.documentsDirectory / "UserDefaults.json");
  if (!p.makeCentral) p.makeCentral = detail::defaultCentralFactory();
  if (!p.makeLocationManager) p.makeLocationManager = detail::defaultLocationManagerFactory(p.makeCentral);
  return p;
}

Platform& Platform::current() {
  std::lock_guard lock(gMutex);
  auto& list = installed();
  if (list.empty()) list.push_back(std::make_shared<Platform>(withDefaults(Platform{})));
  return *list.back();
}

void Platform::install(Platform platform) {
  {
    std::lock_guard lock(gMutex);
    if (!gTaken) {
      installed().push_back(std::make_shared<Platform>(withDefaults(std::move(platform))));
      return;
    }
  }
  // The engine's clock, queues and store stay what they are; a platform half taken would
  // date records on one clock and time them on another.
  detail::logf("Platform::install ignored: the library has taken its components already; install before its first use");
}

namespace detail {

const Platform& takeComponents() {
  const Platform& platform = Platform::current();
  std::lock_guard lock(gMutex);
  gTaken = true;
  return platform;
}

}  // namespace detail

}  // namespace ovt
