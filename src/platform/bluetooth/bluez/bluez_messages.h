// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/platform/BleCentral.h"

struct sd_bus_message;

namespace sdbus {
class Message;
}

namespace ovt::detail::bluez {

inline constexpr char kService[] = "org.bluez";
inline constexpr char kAdapterInterface[] = "org.bluez.Adapter1";
inline constexpr char kDeviceInterface[] = "org.bluez.Device1";

// What one message said about a device; a field is absent when not mentioned.
struct DeviceProperties {
  std::optional<std::string> address;
  std::optional<long> rssi;
  // As the phone OS hands it: company identifier first (little-endian), then its
  // bytes; the first company when the device sent several. Empty data: none.
  std::optional<std::vector<std::uint8_t>> manufacturerData;
  // In serviceUuidString() form.
  std::optional<std::vector<std::string>> uuids;
  // ServiceData, UUIDs in serviceUuidString() form.
  std::optional<std::vector<ServiceData>> serviceData{};
  std::optional<std::string> name{};
  std::optional<bool> randomAddress{};  // AddressType: "random" or "public"
  std::optional<std::int8_t> txPower{};
  std::optional<std::uint16_t> appearance{};
  std::optional<std::uint8_t> flags{};  // AdvertisingFlags' first byte
};

struct AdapterProperties {
  std::optional<bool> powered;
  std::optional<bool> discovering;
};

// Readers of BlueZ's message bodies, positioned where the named value starts. They
// read what they need straight from the message with sd-bus's own reader (no Variant
// and no copy of a text or byte array on the way), skip the rest, and throw
// sdbus::Error on a body of another shape. Each sd-bus call costs several hundred
// instructions (it checks the signature as it goes), so they make as few as the
// shape allows.

// The sd-bus message under an sdbus-c++ one: the readers use its cursor, which is
// the one sdbus-c++ reads with.
sd_bus_message* rawMessage(sdbus::Message& message);
// The object path of the message (valid while the message is).
std::string_view messagePath(sd_bus_message* message);
// A string (valid while the message is).
std::string_view readString(sd_bus_message* message);
// An a{sv} of org.bluez.Device1 properties.
void readDeviceProperties(sd_bus_message* message, DeviceProperties& out);
// An a{sv} of org.bluez.Adapter1 properties.
void readAdapterProperties(sd_bus_message* message, AdapterProperties& out);
// An a{sa{sv}}: `onInterface` is called with each interface name and must read its
// a{sv} (with one of the readers above, or skipProperties).
void readInterfaces(sd_bus_message* message, const std::function<void(const std::string& interface)>& onInterface);
void skipProperties(sd_bus_message* message);
// An a{oa{sa{sv}}} as GetManagedObjects gives it: `onObject` is called with each
// object path and must read its a{sa{sv}} (readInterfaces).
void readObjects(sd_bus_message* message, const std::function<void(const std::string& path)>& onObject);

}  // namespace ovt::detail::bluez
