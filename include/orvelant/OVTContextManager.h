// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/OVTContextManagerDelegate.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/SensorDictionary.h"
#include "orvelant/export.h"
#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/LocationManager.h"

namespace ovt {

class OVTTimer;

/// The region identifier, and user-defaults key, of an application's own safety region:
/// its last reported state is kept under this key.
inline constexpr char SAFETY_REGION_IDENTIFIER[] = "SaftyRegionIdentifier";
/// The user-defaults key of the exit time.
inline constexpr char kBeaconExitTime[] = "BeaconExitTime";
/// The identifier of every beacon region the engine monitors or ranges.
inline constexpr char kOVTBeaconRegionID[] = "OrvelantBeaconGroup";
/// Offered to applications; the library does not read it.
inline constexpr int NearestBeaconSensorFindingBuffer = 2;

/// The scanning engine and the library's entry point: a process-wide singleton that is at
/// the same time the sensor log and the tag store (it derives from OVTDataManager).
///
/// Two scan modes, chosen by beaconType: 1, sensor mode, listens to the advertisements of
/// sensors through the Bluetooth LE central and keeps one record per sensor, with a lost
/// timer per sensor; 2, iBeacon mode, registers beacon regions with the location service
/// and turns ranged beacons into records. The application configures it and starts and
/// stops it through the class-level (static) operations, which act on the shared instance
/// and create it on first use.
///
/// Threads: the application's threads (class-level operations), the operations queue (the
/// central's callbacks, the scan start), the main queue (lost timers) and the location
/// service's thread reach the engine. One recursive lock of the engine serialises them; the
/// delegate's callbacks run with it held, so a callback may call any class-level operation
/// without deadlock. The store's own lock is always taken after the engine's. No
/// operation of the engine waits for another thread.
///
/// The shared instance: when the context manager is asked for before the data manager, the
/// one object serves both classes (OVTDataManager::shareInstance gives it too). When a
/// plain data manager was created first, the context manager is an object of its own; the
/// sensor log and the tags are the same either way, since both use the one store stack.
class OVT_EXPORT OVTContextManager final : public OVTDataManager,
                                           public BleCentralDelegate,
                                           public LocationManagerDelegate {
 public:
  // Class-level operations: each acts on the shared instance, creating it first.

  /// The shared context manager, created once per process, also when first asked for on
  /// two threads at once. Construction creates the central and the location service (both
  /// may call back from then on), reads the exit time and starts nothing.
  static std::shared_ptr<OVTContextManager> shareInstance();
  /// Sets beaconUUID to `uuid`, beaconMajor and beaconMinor to 0; gives the shared instance.
  /// Nothing is checked or started: the values count from the next start.
  static std::shared_ptr<OVTContextManager> ovtWithProximityUUID(std::optional<std::string> uuid);
  /// The same with `major` and minor 0.
  static std::shared_ptr<OVTContextManager> ovtWithProximityUUID(std::optional<std::string> uuid,
                                                                 std::uint16_t major);
  /// The same with `major` and `minor`.
  static std::shared_ptr<OVTContextManager> ovtWithProximityUUID(std::optional<std::string> uuid,
                                                                 std::uint16_t major, std::uint16_t minor);
  /// The scan mode: 1 sensor mode, 2 iBeacon mode; any other value starts nothing.
  static void setBeaconType(std::uint64_t type);
  /// The group type: 0 by UUID, 1 by UUID and major, 2 by UUID, major and minor. It picks
  /// the registered beacon region and how ranged beacons map to records.
  static void setBeaconGroupType(std::int64_t type);
  /// Sets and persists the exit time. A value that is not greater than 0 is refused with a
  /// log line, before the shared instance is created; nothing changes then.
  static void setBeaconExitTime(double seconds);
  static double getBeaconExitTime();
  /// The delegate, not owned (null: none). After this returns, no callback of the previous
  /// delegate runs, unless this was called from inside one (which then finishes).
  static void setDelegate(OVTContextManagerDelegate* delegate);
  /// Starts scanning in the current scan mode (start()).
  static void startLeScan();
  /// Stops scanning (stop()).
  static void stopLeScan();
  /// True from startLeScan to stopLeScan, whatever the mode and whether a scan really runs.
  static bool isLeScan();

  // The sensor log and the tags, reaching this class's shared instance (see OVTDataManager
  // for what each does and on which thread it calls back).
  static void selectBeaconLogAllWithCompletionBlock(RecordsCompletion completion);
  static void selectBeaconLogAllJSONWithCompletionBlock(JSONCompletion completion);
  static void selectBeaconLogAllCountWithCompletionBlock(CountCompletion completion);
  static LogReadEnd selectBeaconLogAllJSONInChunks(const JSONChunkConsumer& consume);
  static LogReadEnd selectBeaconLogAllInBatches(const RecordBatchConsumer& consume);
  static void deleteBeaconLog();
  static void setBeaconTagWithData(const std::optional<Bytes>& data, const std::string& key);
  static void getBeaconTag(const std::string& key, TagCompletion completion);
  static void getBeaconTagListWithCompletionBlock(TagListCompletion completion);
  static void clearBeaconTag();

  // Properties. Every accessor takes the engine's lock and may be called from any thread.

  bool isStart() const;
  void setIsStart(bool started);
  std::uint64_t beaconType() const;
  std::int64_t beaconGroupType() const;
  /// The exit time in seconds: how long a sensor may stay unheard before it counts as lost.
  double beaconExitTime() const;
  /// Sets and persists the exit time without the class-level check: 0 and negative values
  /// are taken too. Setting the current value again does nothing.
  void setBeaconExitTimeUnchecked(double seconds);
  /// The proximity UUID of the iBeacon mode; in sensor mode the service UUID that filters
  /// the scan. none: no filter, and no region.
  std::optional<std::string> beaconUUID() const;
  void setBeaconUUID(std::optional<std::string> uuid);
  std::int64_t beaconMajor() const;
  void setBeaconMajor(std::int64_t major);
  std::int64_t beaconMinor() const;
  void setBeaconMinor(std::int64_t minor);
  OVTContextManagerDelegate* delegate() const;
  /// Every record the engine knows, from either mode, in the order they were found: a
  /// snapshot of the list. Records are never removed. A record's fields change under the
  /// engine's lock; read them inside a delegate callback (or while the engine is quiet).
  std::vector<BeaconRecord> rangeBeaconSensors() const;
  /// The engine's location service. The application may register regions of its own on
  /// it (such as one under SAFETY_REGION_IDENTIFIER); the engine stays its delegate.
  LocationManager& locationManager() const;

  // Instance operations (the class-level ones above call them; tests and tools may too).

  /// Starts scanning: stops first when started, then sensor mode (OrvelantStart) or iBeacon
  /// mode (BeaconStart) by beaconType; isStart is true afterwards in every case.
  void start();
  /// Stops ranging and monitoring of every monitored region, turns every present record
  /// lost (reporting each) and stops the Bluetooth scan. Records, cache entries and lost
  /// timers stay.
  void stop();
  /// iBeacon mode: checks the location authorization and registers the regions.
  void BeaconStart();
  /// Sensor mode: posts the scan start to the operations queue and returns at once. A scan
  /// start that finds a stop made after it was posted starts nothing.
  void OrvelantStart();
  /// Cancels every sensor's lost timer; cache entries and records stay.
  void clearRemainingTimers();
  /// Registers the beacon region of the current UUID, major, minor and group type, unless a
  /// monitored region covers it already.
  void updateMonitoring();
  /// The ten decoded entries of a sensor payload; nullopt when `data` is shorter than one.
  std::optional<SensorDictionary> responseDataSetting(std::span<const std::uint8_t> data) const;

  // The central's callbacks, on the operations queue.

  /// Restarts a sensor-mode scan that waits for (or lost) the powered-on state.
  void centralManagerDidUpdateState(BleCentral& central) override;
  /// One advertisement: decoded, matched to its sensor's record by its first service UUID,
  /// reported, logged when it matters, and the sensor's lost timer pushed back.
  void centralManagerDidDiscoverPeripheral(BleCentral& central, const Advertisement& advertisement) override;

  // The location service's callbacks, on the service's thread.

  void locationManagerDidChangeAuthorizationStatus(LocationManager& manager, AuthorizationStatus status) override;
  void locationManagerDidDetermineStateForRegion(LocationManager& manager, RegionState state,
                                                 const std::shared_ptr<Region>& region) override;
  void locationManagerDidStartMonitoringForRegion(LocationManager& manager,
                                                  const std::shared_ptr<Region>& region) override;
  void locationManagerMonitoringDidFailForRegion(LocationManager& manager, const std::shared_ptr<Region>& region,
                                                 const LocationError& error) override;
  void locationManagerDidFailWithError(LocationManager& manager, const LocationError& error) override;
  void locationManagerDidEnterRegion(LocationManager& manager, const std::shared_ptr<Region>& region) override;
  void locationManagerDidExitRegion(LocationManager& manager, const std::shared_ptr<Region>& region) override;
  void locationManagerDidRangeBeaconsInRegion(LocationManager& manager, const std::vector<Beacon>& beacons,
                                              const std::shared_ptr<BeaconRegion>& region) override;

  ~OVTContextManager() override;
  OVTContextManager(const OVTContextManager&) = delete;
  OVTContextManager& operator=(const OVTContextManager&) = delete;

 private:
  struct State;
  struct SensorSlot;

  OVTContextManager();

  // Scan lifecycle.
  void startScanIfCurrent(std::uint64_t stopsWhenPosted);
  // Advertisement scanner.
  void updateSensorRecord(const SensorSlot& slot, std::size_t i, long rssi);
  SensorSlot& addSensorRecord(const std::string& key, long rssi);
  void sawSensor(SensorSlot& slot);
  void armLostTimer(SensorSlot& slot, double delay);
  void lostTimerFired(SensorSlot& slot, OVTTimer& timer);
  // Beacon ranging: one beacon of a report, under a group type of 0, 1 or 2.
  void rangedBeacon(const Beacon& beacon, std::int64_t groupType);
  // Callbacks and logging, each only when the delegate implements it / logging is on.
  // reportForBeacon tells whether the delegate was called.
  bool reportForBeacon(const BeaconRecord& record);
  void reportEmergency(const BeaconRecord& record);
  void logIfSaving(const BeaconRecord& record);
  // Whether a location report about `region` (null: none) comes too late: stop() stopped
  // the region and it has not been monitored again since. Such a report was on its way
  // when the scan stopped; acting on it would range, or make records, after stopLeScan.
  bool reportOfStoppedRegion(const Region* region);
  // Marks every present record lost; with `logReported`, logs those reported.
  void markPresentRecordsLost(bool logReported);

  std::unique_ptr<State> state_;
};

}  // namespace ovt
