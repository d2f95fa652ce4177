#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvelant/OVTContextManagerDelegate.h"
#include "scan_source.h"

namespace CLI {
class App;
}

namespace ovt::tool {

// How scan and gateway run the engine: --mode, --uuid, --major, --minor, --group,
// --exit-time, --log and the source's options.
struct EngineOptions {
  std::string mode = "sensor";
  std::optional<std::string> uuid;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::int64_t group = 0;
  std::optional<double> exitTime;
  bool log = false;
  SourceOptions source;

  // Adds the options to `command`.
  void addTo(CLI::App& command);
  bool iBeacons() const { return mode == "ibeacon"; }
  // The source these options ask for (UsageError, Failure as ScanSource).
  ScanSource makeSource() const;
  // Sets the engine up with `delegate` and starts the scan (UsageError for a bad --uuid).
  void startScan(OVTContextManagerDelegate& delegate) const;
};

}  // namespace ovt::tool
