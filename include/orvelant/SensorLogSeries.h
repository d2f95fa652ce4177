// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvelant/SensorDictionary.h"
#include "orvelant/export.h"

namespace ovt {

/// One logged reading as a point of a time series.
struct SensorLogPoint {
  Date time;                // the row's statusUpdatedDate
  float temperature = 0;    // NaN when the row holds no number there (an iBeacon's row)
  float humidity = 0;       // NaN likewise
  std::int32_t battery = 0;
  std::int32_t rssi = 0;
};

/// The logged readings of one device: the rows with the same uuid, major and minor.
struct SensorLogSeries {
  std::string uuid;  // the sensor key (a sensor's service UUID text) or an iBeacon's proximity UUID
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::uint64_t beaconType = 0;
  std::string uniqueId;  // that of the device's latest row that has one
  std::vector<SensorLogPoint> points;  // in the order logged
};

/// The sensor log as time series, for plotting: one series per device, in the order of
/// each device's first row. It reads only the columns a plot needs, in batches read ahead
/// by parallel readers for large logs, and sees what the other log reads see (unsaved work
/// included). Rows without a status date are left out. Empty for an empty log, when the
/// store is unavailable or when it fails during the read (logged), never part of the log.
/// Holds the store exclusively while it reads; any thread.
OVT_EXPORT std::vector<SensorLogSeries> readSensorLogSeries();

}  // namespace ovt
