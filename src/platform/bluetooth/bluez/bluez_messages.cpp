#include "platform/bluetooth/bluez/bluez_messages.h"

#include <sdbus-c++/sdbus-c++.h>

#include "orvelant/platform/Uuid.h"

namespace ovt::detail::bluez {
namespace {

// The signature inside the variant the message is at.
std::string variantContents(const sdbus::Message& message) {
  std::string type;
  std::string contents;
  message.peekType(type, contents);
  return contents;
}

void skipVariant(sdbus::Message& message) {
  sdbus::Variant ignored;
  message >> ignored;
}

// Calls `onEntry(key)` for every entry of the a{s?} the message is at, positioned on
// the entry's value, which it must read.
template <typename Key, typename OnEntry>
void forEachEntry(sdbus::Message& message, const std::string& entrySignature, OnEntry&& onEntry) {
  message.enterContainer(entrySignature);
  while (message.enterDictEntry(entrySignature.substr(1, entrySignature.size() - 2))) {
    Key key{};
    message >> key;
    onEntry(key);
    message.exitDictEntry();
  }
  message.clearFlags();
  message.exitContainer();
}

// Reads an ay inside the current variant into `bytes`, appending.
void appendBytes(sdbus::Message& message, std::vector<std::uint8_t>& bytes) {
  message.enterContainer("y");
  std::uint8_t byte = 0;
  while (message >> byte) bytes.push_back(byte);
  message.clearFlags();
  message.exitContainer();
}

// ManufacturerData, a{qv} of company to ay.
std::vector<std::uint8_t> readManufacturerData(sdbus::Message& message) {
  std::vector<std::uint8_t> first;
  bool taken = false;
  forEachEntry<std::uint16_t>(message, "{qv}", [&](std::uint16_t company) {
    if (taken || variantContents(message) != "ay") return skipVariant(message);
    taken = true;
    first = {static_cast<std::uint8_t>(company & 0xFF), static_cast<std::uint8_t>(company >> 8)};
    message.enterVariant("ay");
    appendBytes(message, first);
    message.exitVariant();
  });
  return first;
}

// Reads the variant the message is at when it holds `signature` into `value`;
// skips it otherwise. True when read.
template <typename T>
bool readVariant(sdbus::Message& message, const char* signature, T& value) {
  if (variantContents(message) != signature) {
    skipVariant(message);
    return false;
  }
  message.enterVariant(signature);
  message >> value;
  message.exitVariant();
  return true;
}

}  // namespace

void readDeviceProperties(sdbus::Message& message, DeviceProperties& out) {
  forEachEntry<std::string>(message, "{sv}", [&](const std::string& key) {
    if (key == "RSSI") {
      std::int16_t rssi = 0;
      if (readVariant(message, "n", rssi)) out.rssi = rssi;
    } else if (key == "ManufacturerData") {
      if (variantContents(message) != "a{qv}") return skipVariant(message);
      message.enterVariant("a{qv}");
      out.manufacturerData = readManufacturerData(message);
      message.exitVariant();
    } else if (key == "UUIDs") {
      std::vector<std::string> texts;
      if (!readVariant(message, "as", texts)) return;
      std::vector<std::string> uuids;
      for (const std::string& text : texts) {
        if (auto uuid = serviceUuidString(text)) uuids.push_back(std::move(*uuid));
      }
      out.uuids = std::move(uuids);
    } else if (key == "Address") {
      std::string address;
      if (readVariant(message, "s", address)) out.address = std::move(address);
    } else {
      skipVariant(message);
    }
  });
}

void readAdapterProperties(sdbus::Message& message, AdapterProperties& out) {
  forEachEntry<std::string>(message, "{sv}", [&](const std::string& key) {
    bool value = false;
    if (key == "Powered") {
      if (readVariant(message, "b", value)) out.powered = value;
    } else if (key == "Discovering") {
      if (readVariant(message, "b", value)) out.discovering = value;
    } else {
      skipVariant(message);
    }
  });
}

void readInterfaces(sdbus::Message& message,
                    const std::function<void(const std::string& interface, sdbus::Message&)>& onInterface) {
  forEachEntry<std::string>(message, "{sa{sv}}",
                            [&](const std::string& interface) { onInterface(interface, message); });
}

void skipProperties(sdbus::Message& message) {
  forEachEntry<std::string>(message, "{sv}", [&](const std::string&) { skipVariant(message); });
}

void readObjects(sdbus::Message& message,
                 const std::function<void(const std::string& path, sdbus::Message&)>& onObject) {
  forEachEntry<sdbus::ObjectPath>(message, "{oa{sa{sv}}}",
                                  [&](const sdbus::ObjectPath& path) { onObject(path, message); });
}

}  // namespace ovt::detail::bluez
