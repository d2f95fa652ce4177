// SPDX-License-Identifier: Apache-2.0
// D-Bus message bodies built from the fuzz input through the BlueZ message readers, as
// the central reads InterfacesAdded, PropertiesChanged and GetManagedObjects: mostly of
// the shapes BlueZ sends, with the keys it uses, but a variant may hold any of several
// types and the body itself may be of another signature. A reader refuses a body only
// with sdbus::Error, and what it reads is well formed.
#include <fuzzer/FuzzedDataProvider.h>
#include <sdbus-c++/sdbus-c++.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "orvelant/platform/Uuid.h"
#include "platform/bluetooth/bluez/bluez_messages.h"

// sdbus-c++ 1.2 exports this (its Variant is built on it) without declaring it: a
// message on a pseudo-connection, which needs no bus.
namespace sdbus {
PlainMessage createPlainMessage();
}

namespace {

using namespace ovt::detail::bluez;
using ovt::fuzz::check;

constexpr std::array<std::string_view, 12> kTexts{
    "RSSI",  "ManufacturerData", "UUIDs",          "Address",          "Powered",          "Discovering",
    "Name",  "0000fff0-0000-1000-8000-00805f9b34fb", "FFE0", kDeviceInterface, kAdapterInterface, "org.bluez.Other"};
// What a variant may hold: what BlueZ puts there, and some of what it does not.
constexpr std::array<std::string_view, 14> kVariantTypes{"n", "q",     "s",  "b", "as", "a{qv}", "ay",
                                                         "y", "a{sv}", "ai", "o", "i",  "(sq)",  "v"};
// The bodies read: device properties, adapter properties, InterfacesAdded's
// interfaces, GetManagedObjects' objects.
constexpr std::array<std::string_view, 4> kBodies{"a{sv}", "a{sv}", "a{sa{sv}}", "a{oa{sa{sv}}}"};
constexpr int kDeepest = 6;

// The length of the complete type at the start of `signature`.
std::size_t typeLength(std::string_view signature) {
  if (signature[0] == 'a') return 1 + typeLength(signature.substr(1));
  if (signature[0] != '(' && signature[0] != '{') return 1;
  std::size_t n = 1;
  while (signature[n] != ')' && signature[n] != '}') n += typeLength(signature.substr(n));
  return n + 1;
}

class BodyWriter {
 public:
  BodyWriter(sdbus::Message& message, FuzzedDataProvider& input) : message_(message), input_(input) {}

  // Writes a value of the one complete type `type`.
  void write(std::string_view type, int depth = 0) {
    switch (type[0]) {
      case 'y': message_ << input_.ConsumeIntegral<std::uint8_t>(); break;
      case 'b': message_ << input_.ConsumeBool(); break;
      case 'n': message_ << input_.ConsumeIntegral<std::int16_t>(); break;
      case 'q': message_ << input_.ConsumeIntegral<std::uint16_t>(); break;
      case 'i': message_ << input_.ConsumeIntegral<std::int32_t>(); break;
      case 's': message_ << text(); break;
      case 'o': message_ << sdbus::ObjectPath(input_.ConsumeBool() ? "/org/bluez/hci0" : "/org/bluez/hci0/dev_C0_FF_EE"); break;
      case 'v': {
        const std::string_view inner = depth < kDeepest ? pick(kVariantTypes) : "y";
        message_.openVariant(std::string(inner));
        write(inner, depth + 1);
        message_.closeVariant();
        break;
      }
      case 'a': {
        const std::string_view element = type.substr(1);
        const std::size_t count = depth < kDeepest ? input_.ConsumeIntegralInRange<std::size_t>(0, 4) : 0;
        message_.openContainer(std::string(element));
        for (std::size_t i = 0; i < count && input_.remaining_bytes() > 0; ++i) write(element, depth + 1);
        message_.closeContainer();
        break;
      }
      case '{': {
        const std::string_view contents = type.substr(1, type.size() - 2);
        const std::size_t keyLength = typeLength(contents);
        message_.openDictEntry(std::string(contents));
        write(contents.substr(0, keyLength), depth + 1);
        write(contents.substr(keyLength), depth + 1);
        message_.closeDictEntry();
        break;
      }
      case '(': {
        const std::string_view contents = type.substr(1, type.size() - 2);
        message_.openStruct(std::string(contents));
        for (std::size_t at = 0; at < contents.size();) {
          const std::size_t length = typeLength(contents.substr(at));
          write(contents.substr(at, length), depth + 1);
          at += length;
        }
        message_.closeStruct();
        break;
      }
      default: check(false);
    }
  }

  template <std::size_t N>
  std::string_view pick(const std::array<std::string_view, N>& choices) {
    return choices[input_.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
  }

 private:
  // A text BlueZ uses, or any ASCII text without NUL (sd-bus takes only valid UTF-8).
  std::string text() {
    if (input_.ConsumeBool()) return std::string(pick(kTexts));
    std::string s = input_.ConsumeRandomLengthString(40);
    for (char& c : s) c = static_cast<char>((c & 0x7F) != 0 ? c & 0x7F : ' ');
    return s;
  }

  sdbus::Message& message_;
  FuzzedDataProvider& input_;
};

void checkDevice(const DeviceProperties& device) {
  if (device.manufacturerData && !device.manufacturerData->empty()) check(device.manufacturerData->size() >= 2);
  if (device.uuids) {
    for (const auto& uuid : *device.uuids) check(ovt::serviceUuidString(uuid) == uuid);
  }
}

// Reads the a{sv} of `interface` as the central does.
void readInterface(const std::string& interface, sd_bus_message* message) {
  if (interface == kDeviceInterface) {
    DeviceProperties device;
    readDeviceProperties(message, device);
    checkDevice(device);
  } else if (interface == kAdapterInterface) {
    AdapterProperties adapter;
    readAdapterProperties(message, adapter);
  } else {
    skipProperties(message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto message = sdbus::createPlainMessage();
  BodyWriter writer(message, input);
  const std::size_t reader = input.ConsumeIntegralInRange<std::size_t>(0, kBodies.size() - 1);
  const std::string_view body = input.ConsumeIntegralInRange(0, 7) == 0 ? writer.pick(kVariantTypes) : kBodies[reader];
  try {
    writer.write(body);
  } catch (const sdbus::Error&) {
    return 0;  // sd-bus would not build it (a text that is not UTF-8, say)
  }
  message.seal();
  message.rewind(true);
  sd_bus_message* raw = rawMessage(message);
  const auto interfaces = [raw](const std::string& interface) { readInterface(interface, raw); };
  try {
    switch (reader) {
      case 0: {
        DeviceProperties device;
        readDeviceProperties(raw, device);
        checkDevice(device);
        break;
      }
      case 1: {
        AdapterProperties adapter;
        readAdapterProperties(raw, adapter);
        break;
      }
      case 2:
        readInterfaces(raw, interfaces);
        break;
      default:
        readObjects(raw, [&](const std::string&) { readInterfaces(raw, interfaces); });
    }
  } catch (const sdbus::Error&) {
    // A body of another shape: the central drops the message.
  }
  return 0;
}
