// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "format_scan.h"
#include "orvelant/OVTContextManagerDelegate.h"
#include "orvelant/history/History.h"
#include "scan_output.h"
#include "scan_source.h"

namespace CLI {
class App;
}

namespace ovt::tool {

// What a scan is asked for: the options of ovt scan, and of the commands that run one
// the same way (ovt serve).
struct ScanOptions {
  std::string mode = "sensor";
  std::optional<std::string> uuid;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::int64_t group = 0;
  std::optional<double> exitTime;
  bool log = false;
  // With log: days of readings the log keeps; none keeps them all.
  std::optional<double> logRetention;
  // Keep the readings in the home's history (the default differs by command).
  bool history = false;
  SourceOptions source;
  // ovt scan's alone, added by it: the open formats, and distance.
  FormatOptions formats;
  DistanceOptions distance;

  // Adds the options to `command` (the source's TLS files only `withTls`); --history
  // and --no-history with `history`'s value as the default.
  void addTo(CLI::App& command, bool withTls = true);
  bool iBeacons() const { return mode == "ibeacon"; }
};

// The source `options` ask for, checked (UsageError, Failure as ScanSource's), --uuid too.
ScanSource makeScanSource(const ScanOptions& options);
// A delegate that sends each callback to `output`, timed on the source's clock (the byte
// lists only when `withBytes`).
OVTContextManagerDelegate delegateFor(ScanOutput& output, const ScanSource& source, bool withBytes);
// Sets the engine up as `options` ask, with `delegate` (and the log's retention), and
// starts the scan.
void startEngineScan(const ScanOptions& options, OVTContextManagerDelegate& delegate);

// Makes the output of a scan once the platform is installed and the source is ready;
// `distances` are set when the scan is asked for records' distances (--distance), a
// fleet's too for a fleet source; `history` is null without --history.
using MakeScanOutput = std::function<std::unique_ptr<ScanOutput>(const ScanSource& source,
                                                                 const RecordDistances& distances, History* history)>;

// Runs the engine through the class-level operations an application uses, until the
// source ends, the duration passes or an interrupt comes, and tells `makeOutput`'s
// output what the delegate hears (the byte lists only when `withBytes`), and the
// history with --history. Returns the
// exit status; throws UsageError or Failure.
int runScan(const GlobalOptions& global, const ScanOptions& options, bool withBytes, const MakeScanOutput& makeOutput);

}  // namespace ovt::tool
