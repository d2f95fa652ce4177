#include "platform/bluetooth/bluez/bluez_messages.h"

#include <systemd/sd-bus.h>

#include <cstring>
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

// The signature inside the variant the message is at ("" at the end of a container).
std::string_view variantContents(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  checked(sd_bus_message_peek_type(m, &type, &contents), "a variant");
  return type == SD_BUS_TYPE_VARIANT && contents ? contents : "";
}

void skipVariant(sd_bus_message* m) { checked(sd_bus_message_skip(m, "v"), "a variant"); }

template <typename T>
T readBasic(sd_bus_message* m, char type) {
  T value{};
  if (checked(sd_bus_message_read_basic(m, type, &value), "a value") == 0) {
    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "a value is missing");
  }
  return value;
}

std::string_view readText(sd_bus_message* m, char type) { return readBasic<const char*>(m, type); }

// Calls `onEntry(key)` for every entry of the a{K?} the message is at (`entry` is
// the entry's signature without braces, "sv"; Key is std::uint16_t for q, else
// std::string_view), positioned on the entry's value, which it must read.
template <typename Key, typename OnEntry>
void forEachEntry(sd_bus_message* m, const char* entry, OnEntry&& onEntry) {
  const std::string array = std::string("{") + entry + "}";
  enter(m, SD_BUS_TYPE_ARRAY, array.c_str());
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
  if (variantContents(m) != signature) {
    skipVariant(m);
    return false;
  }
  enter(m, SD_BUS_TYPE_VARIANT, signature);
  value = readBasic<T>(m, signature[0]);
  exit(m);
  return true;
}

// ManufacturerData, a{qv} of company to ay: the first company's, company first.
std::vector<std::uint8_t> readManufacturerData(sd_bus_message* m) {
  std::vector<std::uint8_t> first;
  bool taken = false;
  forEachEntry<std::uint16_t>(m, "qv", [&](std::uint16_t company) {
    if (taken || variantContents(m) != "ay") return skipVariant(m);
    taken = true;
    enter(m, SD_BUS_TYPE_VARIANT, "ay");
    const void* bytes = nullptr;
    std::size_t size = 0;
    checked(sd_bus_message_read_array(m, SD_BUS_TYPE_BYTE, &bytes, &size), "ay");
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    first.reserve(size + 2);
    first.push_back(static_cast<std::uint8_t>(company & 0xFF));
    first.push_back(static_cast<std::uint8_t>(company >> 8));
    first.insert(first.end(), begin, begin + size);
    exit(m);
  });
  return first;
}

// UUIDs, as, each in serviceUuidString() form (texts that are no UUID left out).
std::vector<std::string> readUuids(sd_bus_message* m) {
  enter(m, SD_BUS_TYPE_VARIANT, "as");
  enter(m, SD_BUS_TYPE_ARRAY, "s");
  std::vector<std::string> uuids;
  const char* text = nullptr;
  while (checked(sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &text), "as") > 0) {
    if (auto uuid = serviceUuidString(text)) uuids.push_back(std::move(*uuid));
  }
  exit(m);
  exit(m);
  return uuids;
}

// Calls `onEntry(key)` for every entry of an a{sv}.
template <typename OnEntry>
void forEachProperty(sd_bus_message* m, OnEntry&& onEntry) {
  forEachEntry<std::string_view>(m, "sv", onEntry);
}

}  // namespace

std::string_view messagePath(sdbus::Message& message) {
  const char* path = sd_bus_message_get_path(RawMessage::of(message));
  return path ? path : "";
}

std::string_view readString(sdbus::Message& message) { return readText(RawMessage::of(message), SD_BUS_TYPE_STRING); }

void readDeviceProperties(sdbus::Message& message, DeviceProperties& out) {
  sd_bus_message* m = RawMessage::of(message);
  forEachProperty(m, [&](std::string_view key) {
    if (key == "RSSI") {
      std::int16_t rssi = 0;
      if (readVariant(m, "n", rssi)) out.rssi = rssi;
    } else if (key == "ManufacturerData") {
      if (variantContents(m) != "a{qv}") return skipVariant(m);
      enter(m, SD_BUS_TYPE_VARIANT, "a{qv}");
      out.manufacturerData = readManufacturerData(m);
      exit(m);
    } else if (key == "UUIDs") {
      if (variantContents(m) != "as") return skipVariant(m);
      out.uuids = readUuids(m);
    } else if (key == "Address") {
      const char* address = nullptr;
      if (readVariant(m, "s", address)) out.address = address;
    } else {
      skipVariant(m);
    }
  });
}

void readAdapterProperties(sdbus::Message& message, AdapterProperties& out) {
  sd_bus_message* m = RawMessage::of(message);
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

void readInterfaces(sdbus::Message& message,
                    const std::function<void(const std::string& interface, sdbus::Message&)>& onInterface) {
  forEachEntry<std::string_view>(RawMessage::of(message), "sa{sv}",
                                 [&](std::string_view interface) { onInterface(std::string(interface), message); });
}

void skipProperties(sdbus::Message& message) {
  sd_bus_message* m = RawMessage::of(message);
  forEachProperty(m, [&](std::string_view) { skipVariant(m); });
}

void readObjects(sdbus::Message& message,
                 const std::function<void(const std::string& path, sdbus::Message&)>& onObject) {
  forEachEntry<std::string_view>(RawMessage::of(message), "oa{sa{sv}}",
                                 [&](std::string_view path) { onObject(std::string(path), message); });
}

}  // namespace ovt::detail::bluez
