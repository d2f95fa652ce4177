#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/export.h"

namespace ovt {

class DispatchQueue;

/// Power state of a Bluetooth LE central, with the phone OS's codes.
enum class CentralState : long {
  Unknown = 0,
  Resetting = 1,
  Unsupported = 2,
  Unauthorized = 3,
  PoweredOff = 4,
  PoweredOn = 5,
};

/// How a device's address was made (Bluetooth Core, Vol 6, Part B, 1.3).
enum class AddressType : std::uint8_t {
  Unknown = 0,          ///< the source does not say
  Public,               ///< an IEEE-assigned address
  RandomStatic,         ///< random, fixed for the device's power cycle (top bits 11)
  RandomResolvable,     ///< random, resolvable with the device's identity key (top bits 01)
  RandomNonResolvable,  ///< random, changing, not resolvable (top bits 00)
};

/// One service-data AD structure (types 0x16, 0x20, 0x21): its UUID and the bytes after it.
struct ServiceData {
  /// In serviceUuidString() form ("FCD2", or 128-bit for a 128-bit UUID).
  std::string uuid;
  std::vector<std::uint8_t> data;
  bool operator==(const ServiceData&) const = default;
};

/// One received advertisement, as the central hands it to its delegate.
struct Advertisement {
  /// The manufacturer-specific data as the phone OS gives it: the 16-bit company
  /// identifier first (little-endian), then the company's bytes. nullopt: none.
  std::optional<std::vector<std::uint8_t>> manufacturerData;
  /// Advertised service UUIDs in their text form (serviceUuidString()); may be empty.
  std::vector<std::string> serviceUuids;
  /// Received signal strength in dBm; 0 when the radio did not measure it (HCI's 127,
  /// "not available"), as the phone OS gives a beacon whose signal is unknown.
  long rssi = 0;
  /// The device address, when the backend knows it ("AA:BB:CC:DD:EE:FF"); may be empty.
  std::string address;
  /// Whether this report is a scan response (what a device sends when a scanner asks
  /// for more), as sources that hear single reports tell. Centrals hand it to their
  /// delegate merged with the device's advertisement (see the README).
  bool scanResponse = false;
  /// Service data, one entry per UUID in the order advertised (the first of a UUID kept).
  std::vector<ServiceData> serviceData{};
  /// The complete local name, else the shortened one. nullopt: none.
  std::optional<std::string> localName{};
  AddressType addressType = AddressType::Unknown;
  /// The TX power level AD structure (type 0x0A), in dBm. nullopt: none.
  std::optional<std::int8_t> txPowerLevel{};
  /// The flags AD structure (type 0x01): discoverable modes and BR/EDR support.
  std::optional<std::uint8_t> flags{};
  /// The appearance AD structure (type 0x19): the device's category.
  std::optional<std::uint16_t> appearance{};

  /// The service data of `uuid` (serviceUuidString() form), or nullptr.
  const ServiceData* serviceDataFor(std::string_view uuid) const {
    for (const ServiceData& entry : serviceData) {
      if (entry.uuid == uuid) return &entry;
    }
    return nullptr;
  }
};

/// "public", "random_static", "random_resolvable", "random_non_resolvable" or "unknown".
OVT_EXPORT const char* addressTypeName(AddressType type);
/// The type of `name` as addressTypeName gives it; nullopt for another text.
OVT_EXPORT std::optional<AddressType> addressTypeNamed(std::string_view name);
/// The kind of random address `address` ("AA:BB:..", most significant byte first) is, by its top two bits.
OVT_EXPORT AddressType randomAddressType(std::string_view address);

class BleCentral;

/// Receives the central's reports, always on the queue the central was created with.
class OVT_EXPORT BleCentralDelegate {
 public:
  virtual ~BleCentralDelegate() = default;
  /// The power state changed; the first call comes soon after creation.
  virtual void centralManagerDidUpdateState(BleCentral& central) = 0;
  /// One advertisement was received while scanning, repeats of a device included.
  /// `advertisement` is valid only during the call.
  virtual void centralManagerDidDiscoverPeripheral(BleCentral& central,
                                                   const Advertisement& advertisement) = 0;
};

/// A Bluetooth LE central. It reports to its delegate on its queue only. Its member
/// functions may be called from any thread, also from inside a delegate callback, and
/// never wait for the queue: the engine calls them with its lock held, while a callback on
/// the queue may be waiting for that lock. The delegate must outlive the central.
class OVT_EXPORT BleCentral {
 public:
  virtual ~BleCentral() = default;
  virtual CentralState state() const = 0;
  /// Starts (or restarts with new settings) scanning. `services`: deliver only
  /// advertisements that list one of these service UUIDs (texts as serviceUuidString()
  /// gives them); nullopt: deliver all. `allowDuplicates`: deliver every repeat of a
  /// device, as the lost timers need.
  virtual void scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services,
                                              bool allowDuplicates) = 0;
  /// Stops scanning: no advertisement is delivered after this returns, except one
  /// whose delivery was already under way on the queue.
  virtual void stopScan() = 0;
  virtual bool isScanning() const = 0;
};

/// Makes a central that reports to `delegate` on `queue`.
using CentralFactory = std::function<std::unique_ptr<BleCentral>(
    BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue)>;

/// A factory of `source`'s centrals that hands each advertisement to `heard` (on the
/// central's queue) before their delegate gets it, so that one radio serves an engine and
/// a listener of its own (a gateway's publisher, a decoder of other formats).
OVT_EXPORT CentralFactory tapCentralFactory(CentralFactory source, std::function<void(const Advertisement&)> heard);

}  // namespace ovt
