// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/bluez/bluez_messages.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <type_traits>
#include <sdbus-c++/sdbus-c++.h>

#include "orvelant/platform/Uuid.h"

namespace ovt::detail::bluez {
namespace {

// The sd_bus_message under an sdbus-c++ message: the readers use sd-bus's own
// cursor (the same one sdbus-c++ reads with), which reads a byte array in one call
// and strings without copying them. sdbus-c++ 1.x keeps it in a protected member,
// which a derived type may name.
struct RawMessage : sdbus::Message {
  static sd_bus_message* of(sdbus::Message& message) {
    return static_cast<sd_bus_message*>(message.*(&RawMessage::msg_));
  }
};

// `result` of an sd-bus read, or an sdbus::Error when it failed (a body of another shape).
int checked(int result, const char* what) {
  if (result < 0) {
    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                       std::string("cannot read ") + what + " (" + std::strerror(-result) + ")");
  }
  return result;
}

void enter(sd_bus_message* m, char type, const char* contents) {
  checked(sd_bus_message_enter_container(m, type, contents), contents);
}

void exit(sd_bus_message* m) { checked(sd_bus_message_exit_container(m), "the end of a container"); }

void skipVariant(sd_bus_message* m) { checked(sd_bus_message_skip(m, "v"), "a variant"); }

// Enters the variant the message is at when it holds `contents`; otherwise skips it
// and says false. Entering straight away spares a peek at the variant's signature:
// sd-bus compares it itself and leaves the cursor where it was when it differs.
bool enterVariant(sd_bus_message* m, const char* contents) {
  const int result = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
  if (result == -ENXIO) {
    skipVariant(m);
    return false;
  }
  if (checked(result, contents) == 0) {
    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "a variant is missing");
  }
  return true;
}

template <typename T>
T readBasic(sd_bus_message* m, char type) {
  T value{};
  if (checked(sd_bus_message_read_basic(m, type, &value), "a value") == 0) {
    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "a value is missing");
  }
  return value;
}

std::string_view readText(sd_bus_message* m, char type) { return readBasic<const char*>(m, type); }

// Calls `onEntry(key)` for every entry of the array of dict entries the message is
// at: `array` is its contents ("{sv}"), `entry` the entry's ("sv"); Key is
// std::uint16_t for q, else std::string_view. `onEntry` is positioned on the entry's
// value and must read it.
template <typename Key, typename OnEntry>
void forEachEntry(sd_bus_message* m, const char* array, const char* entry, OnEntry&& onEntry) {
  enter(m, SD_BUS_TYPE_ARRAY, array);
  while (checked(sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, entry), entry) > 0) {
    if constexpr (std::is_same_v<Key, std::uint16_t>) {
      onEntry(readBasic<std::uint16_t>(m, entry[0]));
    } else {
      onEntry(readText(m, entry[0]));
    }
    exit(m);
  }
  exit(m);
}

// Reads the variant the message is at when it holds `signature` (one basic type)
// into `value`; skips it otherwise. True when read.
template <typename T>
bool readVariant(sd_bus_message* m, const char* signature, T& value) {
  if (!enterVariant(m, signature)) return false;
  value = readBasic<T>(m, signature[0]);
  exit(m);
  return true;
}

// The bytes of an ay, valid while the message is.
std::span<const std::uint8_t> readBytes(sd_bus_message* m) {
  const void* bytes = nullptr;
  std::size_t size = 0;
  checked(sd_bus_message_read_array(m, SD_BUS_TYPE_BYTE, &bytes, &size), "ay");
  return {static_cast<const std::uint8_t*>(bytes), size};
}

// ManufacturerData, a variant of a{qv} of company to ay: the first company's,
// company first, in `out` (whose storage is reused).
void readManufacturerData(sd_bus_message* m, std::vector<std::uint8_t>& out) {
  out.clear();
  bool taken = false;
  forEachEntry<std::uint16_t>(m, "{qv}", "qv", [&](std::uint16_t company) {
    if (taken) return skipVariant(m);
    if (!enterVariant(m, "ay")) return;
    taken = true;
    const auto bytes = readBytes(m);
    out.reserve(bytes.size() + 2);
    out.push_back(static_cast<std::uint8_t>(company & 0xFF));
    out.push_back(static_cast<std::uint8_t>(company >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
    exit(m);
  });
}

// UUIDs, as, each in serviceUuidString() form (texts that are no UUID left out).
std::vector<std::string> readUuids(sd_bus_message* m) {
  enter(m, SD_BUS_TYPE_ARRAY, "s");
  std::vector<std::string> uuids;
  const char* text = nullptr;
  while (checked(sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &text), "as") > 0) {
    if (auto uuid = serviceUuidString(text)) uuids.push_back(std::move(*uuid));
  }
  exit(m);
  return uuids;
}

// ServiceData, an a{sv} of UUID to ay, into `out`.
void readServiceData(sd_bus_message* m, std::vector<ServiceData>& out) {
  out.clear();
  forEachEntry<std::string_view>(m, "{sv}", "sv", [&](std::string_view uuid) {
    auto text = serviceUuidString(uuid);
    if (!text || !enterVariant(m, "ay")) {
      if (!text) skipVariant(m);
      return;
    }
    const auto bytes = readBytes(m);
    out.push_back({std::move(*text), {bytes.begin(), bytes.end()}});
    exit(m);
  });
}

// Calls `onEntry(key)` for every entry of an a{sv}.
template <typename OnEntry>
void forEachProperty(sd_bus_message* m, OnEntry&& onEntry) {
  forEachEntry<std::string_view>(m, "{sv}", "sv", onEntry);
}

}  // namespace

sd_bus_message* rawMessage(sdbus::Message& message) { return RawMessage::of(message); }

std::string_view messagePath(sd_bus_message* m) {
  const char* path = sd_bus_message_get_path(m);
  return path ? path : "";
}

std::string_view readString(sd_bus_message* m) { return readText(m, SD_BUS_TYPE_STRING); }

void readDeviceProperties(sd_bus_message* m, DeviceProperties& out) {
  forEachProperty(m, [&](std::string_view key) {
    if (key == "RSSI") {
      std::int16_t rssi = 0;
      if (readVariant(m, "n", rssi)) out.rssi = rssi;
    } else if (key == "ManufacturerData") {
      if (!enterVariant(m, "a{qv}")) return;
      readManufacturerData(m, out.manufacturerData.emplace());
      exit(m);
    } else if (key == "UUIDs") {
      if (!enterVariant(m, "as")) return;
      out.uuids = readUuids(m);
      exit(m);
    } else if (key == "Address") {
      const char* address = nullptr;
      if (readVariant(m, "s", address)) out.address = address;
    } else if (key == "ServiceData") {
      if (!enterVariant(m, "a{sv}")) return;
      readServiceData(m, out.serviceData.emplace());
      exit(m);
    } else if (key == "Name") {
      const char* name = nullptr;
      if (readVariant(m, "s", name)) out.name = name;
    } else if (key == "AddressType") {
      const char* type = nullptr;
      if (readVariant(m, "s", type)) out.randomAddress = std::string_view(type) == "random";
    } else if (key == "TxPower") {
      std::int16_t power = 0;
      if (readVariant(m, "n", power)) out.txPower = static_cast<std::int8_t>(power);
    } else if (key == "Appearance") {
      std::uint16_t appearance = 0;
      if (readVariant(m, "q", appearance)) out.appearance = appearance;
    } else if (key == "AdvertisingFlags") {
      if (!enterVariant(m, "ay")) return;
      const auto bytes = readBytes(m);
      if (!bytes.empty()) out.flags = bytes[0];
      exit(m);
    } else {
      skipVariant(m);
    }
  });
}

void readAdapterProperties(sd_bus_message* m, AdapterProperties& out) {
  forEachProperty(m, [&](std::string_view key) {
    int value = 0;  // sd-bus reads a boolean as an int
    if (key == "Powered") {
      if (readVariant(m, "b", value)) out.powered = value != 0;
    } else if (key == "Discovering") {
      if (readVariant(m, "b", value)) out.discovering = value != 0;
    } else {
      skipVariant(m);
    }
  });
}

void readInterfaces(sd_bus_message* m, const std::function<void(const std::string& interface)>& onInterface) {
  forEachEntry<std::string_view>(m, "{sa{sv}}", "sa{sv}",
                                 [&](std::string_view interface) { onInterface(std::string(interface)); });
}

void skipProperties(sd_bus_message* m) {
  forEachProperty(m, [&](std::string_view) { skipVariant(m); });
}

void readObjects(sd_bus_message* m, const std::function<void(const std::string& path)>& onObject) {
  forEachEntry<std::string_view>(m, "{oa{sa{sv}}}", "oa{sa{sv}}",
                                 [&](std::string_view path) { onObject(std::string(path)); });
}

}  // namespace ovt::detail::bluez
