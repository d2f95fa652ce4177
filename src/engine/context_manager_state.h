#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/OVTContextManager.h"
#include "orvelant/OVTTimer.h"
#include "orvelant/SensorPayload.h"
#include "orvelant/platform/Clock.h"
#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/UserDefaults.h"
#include "engine/presence_order.h"
#include "engine/sensor_index.h"

namespace ovt {

// Everything the engine knows under one key, a record's uuid text (for a sensor: the text
// of its first service UUID). Slots are never removed, and their addresses are stable.
struct OVTContextManager::SensorSlot {
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The records with this uuid, in list order: nearly always one, so the first is held
  // here and only the others apart, by their positions in the list. Records never leave
  // the list and never change their uuid, so this stays exact.
  BeaconRecord first;
  std::shared_ptr<OVTTimer> onLostTimer;
  std::uint32_t firstIndex = 0;
  // The seen-sensor cache entry of the key, present while onLostTimer is set: its
  // "beacon_info", the record the handler visited first when the entry was made, by its
  // position in the list (kNone: no entry), and the sensor's lost timer above.
  std::uint32_t beaconInfo = kNone;
  std::unique_ptr<std::vector<std::uint32_t>> others;

  // What the index keeps beside the key's hash, for an advertisement to start on before
  // the slot itself is in: the first record.
  using Hot = OVTBeaconDataModel*;
  // The key: the uuid of the first record.
  static std::string_view keyOf(Hot first) { return *first->uuid(); }
  static bool hasKey(Hot first, std::string_view key) { return keyOf(first) == key; }
  std::size_t size() const { return others ? others->size() + 1 : 1; }
  // The position in the list of the slot's record number `i`.
  std::uint32_t index(std::size_t i) const { return i == 0 ? firstIndex : (*others)[i - 1]; }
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

  // The record list, and the same records with the seen-sensor cache by key.
  std::vector<BeaconRecord> rangeBeaconSensors;
  SensorIndex<SensorSlot> sensorsByKey;
  // The slot of each record of the list, by position: the lost sweep needs no lookup.
  std::vector<SensorSlot*> slotOfRecord;
  PresenceOrder present;

  // How many times stop ran: a scan start posted before the latest stop is stale.
  std::uint64_t stops = 0;
  // The identifiers of the regions stop() stopped: their reports still on the way are
  // dropped until the region is monitored again.
  std::set<std::string, std::less<>> stoppedRegions;
  // The advertisement being handled, decoded in place to spare allocations.
  SensorPayload payload;
  DecodedTexts texts;

  SensorSlot* slotFor(std::string_view key) { return sensorsByKey.find(key).slot; }
  const BeaconRecord& record(const SensorSlot& slot, std::size_t i) const {
    return i == 0 ? slot.first : rangeBeaconSensors[slot.index(i)];
  }
  // Appends `record` (which has a uuid and is present) to the list and to its key's slot.
  SensorSlot& append(BeaconRecord record) {
    const std::string& uuid = *record->uuid();
    const auto index = static_cast<std::uint32_t>(rangeBeaconSensors.size());
    SensorSlot* found = sensorsByKey.find(uuid).slot;
    if (!found) {
      found = &sensorsByKey.add(uuid, record.get());
      found->first = record;
      found->firstIndex = index;
    } else {
      if (!found->others) found->others = std::make_unique<std::vector<std::uint32_t>>();
      found->others->push_back(index);
    }
    SensorSlot& slot = *found;
    present.heard(index, *record->statusUpdatedDate());
    rangeBeaconSensors.push_back(std::move(record));
    slotOfRecord.push_back(&slot);
    return slot;
  }
};

}  // namespace ovt
