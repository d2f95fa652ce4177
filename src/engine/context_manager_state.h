#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvelant/OVTContextManager.h"
#include "orvelant/OVTTimer.h"
#include "orvelant/SensorPayload.h"
#include "orvelant/platform/Clock.h"
#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/UserDefaults.h"

namespace ovt {

// Everything the engine knows under one key, a record's uuid text (for a sensor: the text
// of its first service UUID). Slots are never removed, so a slot's address is stable.
struct OVTContextManager::SensorSlot {
  // The records with this uuid, in list order: nearly always one, so the first is held
  // here and only the others in a vector. Records never leave the list and never change
  // their uuid, so this stays exact.
  BeaconRecord first;
  std::vector<BeaconRecord> others;
  // The seen-sensor cache entry of the key, present while onLostTimer is set: the record
  // the handler visited first when the entry was made, and the sensor's lost timer.
  BeaconRecord beaconInfo;
  std::shared_ptr<OVTTimer> onLostTimer;

  std::size_t size() const { return others.size() + 1; }
  const BeaconRecord& record(std::size_t i) const { return i == 0 ? first : others[i - 1]; }
};

// The decoded texts of the advertisement being handled, in the form the record's setters
// take; assigning into them reuses their capacity, so an update allocates nothing.
struct DecodedTexts {
  using Text = OVTBeaconDataModel::Text;
  Text temperature, humidity, uniqueId, tbd, xAccel, yAccel, zAccel;

  void assign(const SensorPayload& payload) {
    temperature = payload.temperature;
    humidity = payload.humidity;
    uniqueId = payload.uniqueId;
    tbd = payload.tbd;
    xAccel = payload.xAccel;
    yAccel = payload.yAccel;
    zAccel = payload.zAccel;
  }
};

// The engine's state. Every member is guarded by `lock`, except the platform components
// and the two queues, which are set once by the construction.
struct OVTContextManager::State {
  mutable std::recursive_mutex lock;

  // Platform components taken at construction.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<DispatchQueue> mainQueue;
  std::shared_ptr<UserDefaults> userDefaults;

  std::unique_ptr<LocationManager> locationManager;
  std::shared_ptr<DispatchQueue> beaconOperationsQueue;
  std::unique_ptr<BleCentral> centralManager;

  bool isStart = false;
  std::uint64_t beaconType = 0;
  OVTContextManagerDelegate* delegate = nullptr;
  std::int64_t beaconGroupType = 0;
  double beaconExitTime = 0.0;
  std::optional<std::string> beaconUUID;
  std::int64_t beaconMajor = 0;
  std::int64_t beaconMinor = 0;

  // The record list, and the same records with the seen-sensor cache by key. A key views
  // the uuid of its slot's first record, which never changes and lives as long as the slot.
  std::vector<BeaconRecord> rangeBeaconSensors;
  std::unordered_map<std::string_view, SensorSlot> sensorsByKey;
  // The slot of each record of the list, by position: the lost sweep needs no lookup.
  std::vector<SensorSlot*> slotOfRecord;

  // How many times stop ran: a scan start posted before the latest stop is stale.
  std::uint64_t stops = 0;
  // The advertisement being handled, decoded in place to spare allocations.
  SensorPayload payload;
  DecodedTexts texts;

  SensorSlot* slotFor(std::string_view key) {
    const auto found = sensorsByKey.find(key);
    return found == sensorsByKey.end() ? nullptr : &found->second;
  }
  // Appends `record` (which has a uuid) to the list and to its key's slot.
  SensorSlot& append(BeaconRecord record) {
    const std::string& uuid = *record->uuid();
    auto [found, isNew] = sensorsByKey.try_emplace(uuid);
    SensorSlot& slot = found->second;
    if (isNew) {
      slot.first = record;
    } else {
      slot.others.push_back(record);
    }
    rangeBeaconSensors.push_back(std::move(record));
    slotOfRecord.push_back(&slot);
    return slot;
  }
};

}  // namespace ovt
