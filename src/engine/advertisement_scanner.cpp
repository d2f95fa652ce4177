#include <algorithm>
#include <chrono>

#include "engine/context_manager_state.h"

namespace ovt {
namespace {

// The shortest delay a lost timer is re-armed with, so that a clock that reads the same
// instant again cannot make it fire over and over.
constexpr double kMinimumRearmDelay = 0.001;

double secondsSince(Date then, Date now) { return std::chrono::duration<double>(now - then).count(); }

void prefetchLines(const void* object, std::size_t size) {
  const char* bytes = static_cast<const char*>(object);
  for (std::size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
}


}  // namespace

std::optional<SensorDictionary> OVTContextManager::responseDataSetting(std::span<const std::uint8_t> data) const {
  auto payload = decodeSensorPayload(data);
  if (!payload) return std::nullopt;
  return toSensorDictionary(*payload);
}

void OVTContextManager::centralManagerDidDiscoverPeripheral(BleCentral&, const Advertisement& advertisement) {
  if (!advertisement.manufacturerData || advertisement.serviceUuids.empty()) return;
  const auto& data = *advertisement.manufacturerData;
  std::lock_guard lock(state_->lock);
  State& s = *state_;
  // Data too short to be a sensor payload is not a reading: ignored like data without one.
  if (!decodeSensorPayload(data, s.payload)) return;
  const std::string& key = advertisement.serviceUuids.front();
  // With many sensors what the update touches is far from the cache: the slot and the
  // whole first record come in with the key; the record's place in the presence order and
  // the lost timer are fetched while the byte list is made.
  SensorSlot* slot = s.sensorsByKey
                         .find(key,
                               [](const SensorSlot* candidate, const OVTBeaconDataModel* first) {
                                 __builtin_prefetch(candidate);
                                 prefetchLines(first, sizeof(OVTBeaconDataModel));
                               })
                         .slot;
  if (slot) {
    s.present.prefetch(slot->firstIndex);
    __builtin_prefetch(slot->onLostTimer.get());
  }
  if (s.delegate && s.delegate->contextManagerDidByteArray) s.delegate->contextManagerDidByteArray(*this, byteTexts(data));
  // Those have come in meanwhile; the timer's source, which the push back writes, and the
  // record's neighbours in the presence order are fetched while the record is updated.
  if (slot) {
    if (slot->onLostTimer) prefetchLines(slot->onLostTimer->source().get(), 128);
    s.present.prefetchNeighbours(slot->firstIndex);
  }
  if (slot) {
    s.texts.assign(s.payload);
    // Every record of the key, in list order; no callback adds records, the size is
    // re-read anyway.
    for (std::size_t i = 0; i < slot->size(); ++i) updateSensorRecord(*slot, i, advertisement.rssi);
  } else {
    slot = &addSensorRecord(key, advertisement.rssi);
  }
  sawSensor(*slot);
}

void OVTContextManager::updateSensorRecord(const SensorSlot& slot, std::size_t i, long rssi) {
  State& s = *state_;
  const BeaconRecord record = s.record(slot, i);
  const SensorPayload& p = s.payload;
  const DecodedTexts& t = s.texts;
  const Date now = s.clock->now();
  record->setStatusUpdatedDate(now);
  s.present.heard(slot.index(i), now);
  record->setRssiValue(rssi);
  record->setEmergency(static_cast<std::int64_t>(p.emergency));
  record->setBattery(static_cast<std::int64_t>(p.battery));
  record->setTemperature(t.temperature);
  record->setHumidity(t.humidity);
  record->setUniqueId(t.uniqueId);
  record->setTbd(t.tbd);
  record->setXAccel(t.xAccel);
  record->setYAccel(t.yAccel);
  record->setZAccel(t.zAccel);
  if (record->status() == 1) {
    if (p.emergency >= 1) {
      reportEmergency(record);
      logIfSaving(record);
    }
  } else {
    // Back (or present for the first time): no emergency callback for this reading.
    record->setStatusValue(1);
    logIfSaving(record);
  }
  reportForBeacon(record);
}

OVTContextManager::SensorSlot& OVTContextManager::addSensorRecord(const std::string& key, long rssi) {
  const SensorPayload& p = state_->payload;
  SensorDictionary fields = toSensorDictionary(p);
  fields.insert_or_assign("beaconType", std::uint64_t{1});
  fields.insert_or_assign("beaconId", p.uniqueId);
  fields.insert_or_assign("uuid", key);
  fields.insert_or_assign("rssi", static_cast<std::int64_t>(rssi));
  fields.insert_or_assign("status", std::int64_t{1});
  fields.insert_or_assign("statusUpdatedDate", state_->clock->now());
  BeaconRecord record = OVTBeaconDataModel::initWithDictionary(fields);
  reportForBeacon(record);  // before the record joins the list
  SensorSlot& slot = state_->append(record);
  if (p.emergency >= 1) reportEmergency(record);
  logIfSaving(record);
  return slot;
}

void OVTContextManager::sawSensor(SensorSlot& slot) {
  State& s = *state_;
  // A pending timer is pushed back. A dead one (cancelled by clearRemainingTimers, or
  // fired while its sensor was not present) is replaced: otherwise the sensor could never
  // again be reported lost by its own timer.
  if (slot.onLostTimer && !slot.onLostTimer->source()->isCancelled()) {
    slot.onLostTimer->reschedule();
    return;
  }
  slot.beaconInfo = 0;  // the first record of the list
  armLostTimer(slot, s.beaconExitTime);
}

void OVTContextManager::armLostTimer(SensorSlot& slot, double delay) {
  // The context manager lives until the process ends, and the slot as long as it.
  slot.onLostTimer = OVTTimer::scheduledTimerWithDelay(
      delay, state_->mainQueue, [this, firing = &slot](OVTTimer& timer) { lostTimerFired(*firing, timer); });
}

void OVTContextManager::lostTimerFired(SensorSlot& firing, OVTTimer& timer) {
  std::lock_guard lock(state_->lock);
  State& s = *state_;
  if (s.rangeBeaconSensors.empty()) return;
  // Every present record not heard for the exit time turns lost, whichever timer fired, in
  // list order. The presence order finds them without a walk of the list; each is tested
  // again when its turn comes, as a callback before it may have stopped the scan or
  // changed the exit time.
  for (const std::uint32_t i : s.present.takeDue(s.clock->now(), s.beaconExitTime)) {
    const BeaconRecord record = s.rangeBeaconSensors[i];  // held through the callback
    if (record->status() != 1) continue;
    if (!PresenceOrder::due(record->statusUpdatedDate(), s.clock->now(), s.beaconExitTime)) {
      s.present.putBack(i);
      continue;
    }
    record->setStatusValue(2);
    if (reportForBeacon(record)) logIfSaving(record);
    // The entry goes; its timer, when still pending, fires later and sweeps once more.
    SensorSlot& slot = *s.slotOfRecord[i];
    slot.beaconInfo = SensorSlot::kNone;
    slot.onLostTimer = nullptr;
  }
  // The firing timer still heads its entry: its sensor is not lost yet, although its timer
  // is spent. That happens when the timer fired a little before the exit time had passed
  // (its delay is cut to whole nanoseconds; the wall clock may have been set back) or
  // while an advertisement pushing it back was on its way. A new timer covers the rest.
  if (firing.onLostTimer.get() != &timer) return;
  std::optional<Date> latest;
  for (std::size_t i = 0; i < firing.size(); ++i) {
    const auto& record = s.record(firing, i);
    const auto& heard = record->statusUpdatedDate();
    if (record->status() == 1 && heard && (!latest || *heard > *latest)) latest = heard;
  }
  if (!latest) return;
  armLostTimer(firing, std::max(s.beaconExitTime - secondsSince(*latest, s.clock->now()), kMinimumRearmDelay));
}

}  // namespace ovt
