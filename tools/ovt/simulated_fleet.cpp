// SPDX-License-Identifier: Apache-2.0
#include "simulated_fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "orvelant/IBeaconFrame.h"
#include "orvelant/SensorPayload.h"

namespace ovt::tool {
namespace {

// As a signed byte this is 197 - 256 = -59, the same level that the iBeacon frames below carry.
constexpr std::uint8_t kTxPower = 0xC5;

// The scenario's times, in seconds from the start.
constexpr double kEmergencyFrom = 10, kEmergencyUntil = 16;
constexpr double kSilentFrom = 20, kSilentUntil = 35;
constexpr double kLeavesAt = 40;
constexpr double kIBeaconsSilentFrom = 20, kIBeaconsSilentUntil = 60;

std::string addressOf(const std::array<std::uint8_t, 6>& id) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", id[0], id[1], id[2], id[3], id[4], id[5]);
}

}  // namespace

// The seed fixes the whole fleet through the order of the draws here, so adding, removing or
// moving one changes every later value of a run. A device's first time is drawn from [0,
// interval), which spreads the starts instead of having all advertise at 0.
SimulatedFleet::SimulatedFleet(Kind kind, std::size_t size, std::uint64_t seed, double interval)
    : kind_(kind), interval_(interval), proximityUuid_(*Uuid::parse(kIBeaconUuid)), random_(seed), devices_(size) {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    Device& device = devices_[i];
    for (auto& byte : device.id) byte = static_cast<std::uint8_t>(random_());
    for (auto& byte : device.tbd) byte = static_cast<std::uint8_t>(random_());
    device.temperature = 19 + 5 * uniform();
    device.humidity = 35 + 20 * uniform();
    device.battery = 80 + static_cast<int>(random_() % 21);
    // From -45 down to -84. This stays the device's middle value for the run.
    device.rssi = -45 - static_cast<int>(random_() % 40);
    due_.push({interval_ * uniform(), i});
  }
}

// The top 53 bits, as many as a double holds exactly, times 2^-53: the largest result is 1 -
// 2^-53, so 1 never comes out.
double SimulatedFleet::uniform() { return static_cast<double>(random_() >> 11) * 0x1.0p-53; }

// Each window includes its start and excludes its end: sensor 1 is silent at 20.0 and heard again
// at 35.0. A fleet of one or two sensors has no device for the later parts of the scenario.
bool SimulatedFleet::silent(std::size_t device, double t) const {
  if (kind_ == Kind::IBeacons) return t >= kIBeaconsSilentFrom && t < kIBeaconsSilentUntil;
  if (device == 1) return t >= kSilentFrom && t < kSilentUntil;
  if (device == 2) return t >= kLeavesAt;
  return false;
}

// Never returns false. The queue holds one entry per device, put back as soon as it is taken, so
// it needs at least one device; the interval must be positive for time to move past a silence.
bool SimulatedFleet::next(CaptureEvent& event) {
  for (;;) {
    const Due due = due_.top();
    due_.pop();
    // About once an interval, never in step with the others for long.
    due_.push({due.t + interval_ * (0.9 + 0.2 * uniform()), due.device});
    // Skipped only after the next time was queued, so a silent device keeps its schedule and can
    // return.
    if (silent(due.device, due.t)) continue;
    event.kind = CaptureEvent::Kind::Advertisement;
    event.t = due.t;
    if (kind_ == Kind::Sensors) {
      sensorAdvertisement(due.device, due.t, event.advertisement);
    } else {
      iBeaconAdvertisement(due.device, event.advertisement);
    }
    Device& device = devices_[due.device];
    // Adds -3 to +3 to the device's own value, which is not changed, so the signal jitters without
    // drifting.
    event.advertisement.rssi = device.rssi + static_cast<int>(random_() % 7) - 3;
    event.advertisement.address = addressOf(device.id);
    return true;
  }
}

void SimulatedFleet::sensorAdvertisement(std::size_t index, double t, Advertisement& out) {
  Device& device = devices_[index];
  device.temperature = std::clamp(device.temperature + 0.1 * (uniform() - 0.5), 10.0, 35.0);
  device.humidity = std::clamp(device.humidity + 0.2 * (uniform() - 0.5), 20.0, 80.0);
  // A percent of battery every ten minutes.
  const int battery = std::max(0, device.battery - static_cast<int>(t / 600));
  const bool emergency = index == 0 && t >= kEmergencyFrom && t < kEmergencyUntil;

  SensorReading fields;
  // Hundredths: 21.37 degrees becomes 2137. The clamps above keep this within 1000 to 3500, well
  // inside 16 bits.
  fields.temperature = static_cast<std::int16_t>(std::lround(device.temperature * 100));
  fields.humidity = static_cast<std::uint16_t>(std::lround(device.humidity * 100));
  fields.txPower = kTxPower;
  fields.battery = static_cast<std::uint8_t>(battery);
  fields.emergency = emergency ? 1 : 0;
  fields.uniqueId = device.id;
  // At rest: a little noise around 1 g on Z, in thousandths of g.
  const auto noise = [this] { return static_cast<std::int16_t>(static_cast<int>(random_() % 41) - 20); };
  fields.xAccel = noise();
  fields.yAccel = noise();
  fields.zAccel = static_cast<std::int16_t>(1000 + noise());
  fields.tbd = device.tbd;
  auto& data = out.manufacturerData.emplace(kSensorPayloadSize, 0);
  encodeSensorPayload(fields, std::span<std::uint8_t, kSensorPayloadSize>(data));

  // Index 10 gives A00A; the largest fleet ends at EE1F, still four digits.
  out.serviceUuids.assign(1, fmt::format("{:04X}", 0xA000 + index));
}

void SimulatedFleet::iBeaconAdvertisement(std::size_t index, Advertisement& out) {
  auto& data = out.manufacturerData.emplace(kIBeaconFrameSize, 0);
  encodeIBeaconFrame({proximityUuid_, 1, static_cast<std::uint16_t>(index + 1), -59},
                     std::span<std::uint8_t, kIBeaconFrameSize>(data));
  // The caller may pass the same event again, so what an earlier one held is removed.
  out.serviceUuids.clear();
}

}  // namespace ovt::tool
