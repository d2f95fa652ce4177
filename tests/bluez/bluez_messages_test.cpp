// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/bluez/bluez_messages.h"

#include <gtest/gtest.h>

#include <sdbus-c++/Error.h>

#include "signal_writer.h"

namespace ovt::testing {
namespace {

using detail::bluez::DeviceProperties;
using Bytes = std::vector<std::uint8_t>;
using Append = std::function<void(sd_bus_message*)>;

// Checks how PropertiesChanged bodies are decoded into DeviceProperties, by writing real sd-bus
// messages and handing them to the reader functions. Append functions each write one dictionary
// entry, changes() wraps them into the array of changed properties, and read() has SignalWriter
// build the signal around that array. It then decodes the interface name and the properties in the
// order in which they were written, because reading a message moves a cursor forward.
constexpr char kPath[] = "/org/bluez/hci0/dev_AA_BB_CC_00_00_01";

// Writes one a{sv} entry whose variant holds `signature` with `values`.
template <typename... Values>
void property(sd_bus_message* m, const char* key, const char* signature, Values... values) {
  // sd-bus takes `values` as C varargs and cannot check them, so `signature` has to describe their
  // types exactly. A wrong one would make it read garbage.
  ASSERT_GE(sd_bus_message_append(m, "{sv}", key, signature, values...), 0) << key;
}

// ManufacturerData of these companies, in this order, each with its bytes.
void manufacturerData(sd_bus_message* m, const std::vector<std::pair<std::uint16_t, Bytes>>& companies) {
  // Built container by container because the byte arrays have a length known only at run time,
  // which the varargs form of append cannot express.
  ASSERT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
  ASSERT_GE(sd_bus_message_append(m, "s", "ManufacturerData"), 0);
  ASSERT_GE(sd_bus_message_open_container(m, 'v', "a{qv}"), 0);
  ASSERT_GE(sd_bus_message_open_container(m, 'a', "{qv}"), 0);
  // A vector, unlike a map, keeps the order given, so a case can put 0x0059 ahead of 0x004C or the
  // other way round.
  for (const auto& [company, bytes] : companies) {
    ASSERT_GE(sd_bus_message_open_container(m, 'e', "qv"), 0);
    ASSERT_GE(sd_bus_message_append(m, "q", company), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'v', "ay"), 0);
    ASSERT_GE(sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()), 0);
    // Closes the variant, and the next line this company's entry.
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
  }
  // Closes from the inside out: the a{qv} array, its variant and the ManufacturerData entry.
  for (int i = 0; i < 3; ++i) ASSERT_GE(sd_bus_message_close_container(m), 0);
}

// The a{sv} of one PropertiesChanged: `entries` write its entries.
Append changes(const std::vector<Append>& entries) {
  // Copies `entries`, because the function runs later, inside read(), when the caller's list may
  // be gone.
  return [entries](sd_bus_message* m) {
    // Written even for an empty list, which gives the message in which nothing changed.
    ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
    for (const Append& entry : entries) entry(m);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
  };
}

// What the reader makes of a body, read as the session reads a PropertiesChanged.
DeviceProperties read(const Append& appendChanges) {
  SignalWriter writer;
  sd_bus_message* m = writer.propertiesChanged(kPath, "org.bluez.Device1", appendChanges);
  DeviceProperties properties;
  try {
    EXPECT_EQ(detail::bluez::messagePath(m), kPath);
    // Also moves the cursor past the interface name, so that readDeviceProperties starts at the
    // array of changes.
    EXPECT_EQ(detail::bluez::readString(m), "org.bluez.Device1");
    detail::bluez::readDeviceProperties(m, properties);
  } catch (...) {
    // The message has to be released on this way out too, since a caller may expect the error and
    // carry on.
    sd_bus_message_unref(m);
    throw;
  }
  sd_bus_message_unref(m);
  return properties;
}

TEST(BluezMessagesTest, DevicePropertiesOfEachShapeAreReadAndTheRestSkipped) {
  struct Case {
    const char* name;
    std::vector<Append> entries;
    // Given as address, RSSI, manufacturer data and UUIDs. nullopt means that no usable value was
    // in the message, while empty Bytes mean that ManufacturerData was there but named no company.
    DeviceProperties expected;
  };
  const Bytes sensor{0x01, 0x00, 0x00, 0x00, 0x2A};
  const std::vector<Case> cases{
      {"nothing changed", {}, {}},
      {"an advertisement as bluetoothd signals it",
       {[](auto m) { property(m, "RSSI", "n", std::int16_t{-61}); },
        [&](auto m) { manufacturerData(m, {{0xFFFF, sensor}}); }},
       {std::nullopt, -61, Bytes{0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x2A}, std::nullopt}},
      {"the first of several companies, company first (little-endian)",
       {[](auto m) { manufacturerData(m, {{0x0059, {0x01}}, {0x004C, {0x02, 0x15}}}); }},
       {std::nullopt, std::nullopt, Bytes{0x59, 0x00, 0x01}, std::nullopt}},
      {"a company whose data is empty",
       {[](auto m) { manufacturerData(m, {{0x0059, {}}}); }},
       {std::nullopt, std::nullopt, Bytes{0x59, 0x00}, std::nullopt}},
      {"no company at all", {[](auto m) { manufacturerData(m, {}); }}, {std::nullopt, std::nullopt, Bytes{}, std::nullopt}},
      {"values of another type are skipped, the entries after them read",
       {[](auto m) { property(m, "RSSI", "i", std::int32_t{-61}); },
        [](auto m) { property(m, "ManufacturerData", "s", "text"); },
        [](auto m) { property(m, "UUIDs", "s", "FFE0"); },
        [](auto m) { property(m, "Address", "u", 7u); },
        [](auto m) { property(m, "RSSI", "n", std::int16_t{-70}); }},
       {std::nullopt, -70, std::nullopt, std::nullopt}},
      {"UUIDs in the phone OS's form, texts that are no UUID left out",
       {[](auto m) {
         // sd-bus wants the number of strings, 3, ahead of them. The middle text is dropped, and
         // the other two keep their order.
         property(m, "UUIDs", "as", 3, "0000ffe0-0000-1000-8000-00805f9b34fb", "not a uuid",
                  "6e400001-b5a3-f393-e0a9-e50e24dcca9e");
       }},
       {std::nullopt, std::nullopt, std::nullopt,
        std::vector<std::string>{"FFE0", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"}}},
      {"the address, and properties the central does not use skipped",
       {[](auto m) { property(m, "Alias", "s", "AA-BB"); }, [](auto m) { property(m, "Paired", "b", 0); },
        [](auto m) { property(m, "Address", "s", "AA:BB:CC:00:00:01"); },
        [](auto m) { property(m, "Adapter", "o", "/org/bluez/hci0"); }},
       {std::string("AA:BB:CC:00:00:01"), std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    // Names the case in failures raised inside read() and the entry writers as well, not just in
    // the checks below.
    SCOPED_TRACE(c.name);
    const DeviceProperties got = read(changes(c.entries));
    EXPECT_EQ(got.address, c.expected.address);
    EXPECT_EQ(got.rssi, c.expected.rssi);
    EXPECT_EQ(got.manufacturerData, c.expected.manufacturerData);
    EXPECT_EQ(got.uuids, c.expected.uuids);
  }
}

TEST(BluezMessagesTest, ServiceDataNameAddressTypeTxPowerAppearanceAndFlags) {
  const DeviceProperties got = read(changes({
      [](auto m) {
        ASSERT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
        ASSERT_GE(sd_bus_message_append(m, "s", "ServiceData"), 0);
        // Service data is keyed by UUID text, where manufacturer data is keyed by a 16-bit number,
        // hence a{sv} and not a{qv}.
        ASSERT_GE(sd_bus_message_open_container(m, 'v', "a{sv}"), 0);
        ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
        const Bytes bthome{0x40, 0x02, 0xCA, 0x09};
        // Both entries carry the same bytes, so the key alone decides: the first is kept as FCD2,
        // the second left out.
        for (const char* uuid : {"0000fcd2-0000-1000-8000-00805f9b34fb", "not a uuid"}) {
          ASSERT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
          ASSERT_GE(sd_bus_message_append(m, "s", uuid), 0);
          ASSERT_GE(sd_bus_message_open_container(m, 'v', "ay"), 0);
          ASSERT_GE(sd_bus_message_append_array(m, 'y', bthome.data(), bthome.size()), 0);
          ASSERT_GE(sd_bus_message_close_container(m), 0);
          ASSERT_GE(sd_bus_message_close_container(m), 0);
        }
        for (int i = 0; i < 3; ++i) ASSERT_GE(sd_bus_message_close_container(m), 0);
      },
      [](auto m) { property(m, "Name", "s", "ATC_8F2A"); },
      [](auto m) { property(m, "AddressType", "s", "random"); },
      [](auto m) { property(m, "TxPower", "n", std::int16_t{-12}); },
      [](auto m) { property(m, "Appearance", "q", std::uint16_t{0x0340}); },
      [](auto m) { property(m, "AdvertisingFlags", "ay", 1, 0x06); },
  }));
  // Has to stop the test when absent, as the next line dereferences it.
  ASSERT_TRUE(got.serviceData);
  EXPECT_EQ(*got.serviceData, (std::vector<ServiceData>{{"FCD2", {0x40, 0x02, 0xCA, 0x09}}}));
  EXPECT_EQ(got.name, "ATC_8F2A");
  // The address type is text on the bus and is reduced to a yes or no: "random" gives true.
  EXPECT_EQ(got.randomAddress, true);
  EXPECT_EQ(got.txPower, -12);
  EXPECT_EQ(got.appearance, 0x0340);
  // AdvertisingFlags travels as a byte array, here of length 1, and its byte becomes the number.
  EXPECT_EQ(got.flags, 0x06);
}

// A value of an unexpected type inside a well-formed array is skipped, but when the array itself
// has another type there are no entries to go through. The reader must then throw, so that a
// malformed signal is not taken for one in which nothing changed.
TEST(BluezMessagesTest, ABodyOfAnotherShapeIsAnError) {
  // Changes as an array of texts rather than an a{sv}.
  EXPECT_THROW(read([](sd_bus_message* m) { ASSERT_GE(sd_bus_message_append(m, "as", 1, "RSSI"), 0); }),
               sdbus::Error);
}

}  // namespace
}  // namespace ovt::testing
