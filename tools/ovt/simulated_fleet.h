// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "orvelant/capture/Capture.h"
#include "orvelant/platform/Uuid.h"

namespace ovt::tool {

// A built-in fleet of devices advertising about once an interval (a second unless told),
// as an endless capture.
//
// Sensors advertise the 22-byte sensor payload under a service UUID of their own
// (A000, A001, ...) with slowly wandering readings. Over a run, A000 raises an
// emergency from 10 s to 16 s, A001 falls silent from 20 s to 35 s (long enough to be
// lost, then it returns) and A002 leaves for good at 40 s.
//
// iBeacons send iBeacon frames with one proximity UUID, major 1 and minors 1, 2, ...;
// they all fall silent from 20 s to 60 s, which takes them out of their region, and
// then come back.
//
// The same seed gives the same events.
class SimulatedFleet final : public CaptureSource {
 public:
  enum class Kind { Sensors, IBeacons };

  static constexpr std::size_t kDefaultSize = 8;
  static constexpr std::size_t kLargestSize = 20000;
  // The proximity UUID of the simulated iBeacons.
  static constexpr const char* kIBeaconUuid = "7B3E5C2A-9D41-4F0B-8A6E-1C2D3E4F5A6B";

  // `size` from 1 to kLargestSize; `interval` the seconds between a device's advertisements.
  SimulatedFleet(Kind kind, std::size_t size, std::uint64_t seed, double interval = 1);

  bool next(CaptureEvent& event) override;

 private:
  struct Device {
    std::array<std::uint8_t, 6> id{};
    std::array<std::uint8_t, 3> tbd{};
    double temperature = 21;
    double humidity = 45;
    int battery = 100;
    int rssi = -60;
  };
  struct Due {
    double t;
    std::size_t device;
    bool operator>(const Due& other) const { return t != other.t ? t > other.t : device > other.device; }
  };

  double uniform();  // in [0, 1)
  bool silent(std::size_t device, double t) const;
  void sensorAdvertisement(std::size_t index, double t, Advertisement& out);
  void iBeaconAdvertisement(std::size_t index, Advertisement& out);

  Kind kind_;
  double interval_;
  Uuid proximityUuid_;
  std::mt19937_64 random_;
  std::vector<Device> devices_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
};

}  // namespace ovt::tool
