// SPDX-License-Identifier: Apache-2.0
#include "capture/hci_event_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <string_view>

#include "orvelant/platform/Uuid.h"
#include "capture/hci_event_parser.h"

namespace ovt::detail::hci {
namespace {

// The limit applies to the encoded structures, their length and type bytes included, not to the
// bare field values.
constexpr std::size_t kLegacyDataLimit = 31;
constexpr std::size_t kLargestStructureBody = 254;  // an AD structure's length byte counts its type too
// The 24 fixed bytes of an extended report, 229 of data, the subevent and the report count make
// 255, the most an event's one-byte parameter length can hold.
constexpr std::size_t kExtendedPartLimit = 229;  // what fits an event beside the report's fixed fields
constexpr std::uint8_t kAdvInd = 0x00;
constexpr std::uint8_t kScanRsp = 0x04;
constexpr std::uint16_t kExtendedConnectableScannable = 0x0003;
constexpr std::uint16_t kExtendedScanResponse = 0x0008;
constexpr std::uint16_t kExtendedMoreToCome = 0x0020;

// Takes the text whole or not at all: an empty text, a stray character, a "0x" prefix or a value
// beyond 32 bits gives nullopt.
std::optional<std::uint32_t> hexNumber(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Appends the service UUID lists (types 0x03, 0x05, 0x07) and the manufacturer data.
std::vector<std::uint8_t> advertisingData(const Advertisement& advertisement) {
  std::array<std::vector<std::uint8_t>, 3> lists;  // 16-, 32-, 128-bit, little-endian
  for (const std::string& given : advertisement.serviceUuids) {
    const auto text = serviceUuidString(given);
    if (!text) continue;
    // The length of the text picks the list: 36 characters are a 128-bit UUID, 4 a 16-bit one, and
    // any other length is handled as 32-bit.
    if (text->size() == 36) {
      const auto uuid = Uuid::parse(*text);
      lists[2].insert(lists[2].end(), uuid->bytes.rbegin(), uuid->bytes.rend());
      continue;
    }
    const auto value = hexNumber(*text);
    if (!value) continue;
    auto& list = lists[text->size() == 4 ? 0 : 1];
    // Two digits make a byte, least significant first: "180F" gives 0x0F, then 0x18.
    for (std::size_t i = 0; i < text->size() / 2; ++i) list.push_back(static_cast<std::uint8_t>(*value >> (8 * i)));
  }
  std::vector<std::uint8_t> data;
  // One AD structure of `body` (its first 254 bytes: the length byte counts the type).
  auto structure = [&data](std::uint8_t type, std::span<const std::uint8_t> body) {
    const std::size_t n = std::min<std::size_t>(body.size(), kLargestStructureBody);
    // With n capped at 254 the sum stays within a byte. A flags value of 0x06 comes out as 02 01
    // 06.
    data.push_back(static_cast<std::uint8_t>(n + 1));
    data.push_back(type);
    data.insert(data.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // The structures go out in a fixed order: flags, UUID lists, service data, name, TX power,
  // appearance, manufacturer data. An absent field adds no bytes.
  if (advertisement.flags) structure(0x01, std::span(&*advertisement.flags, 1));
  const std::uint8_t listTypes[] = {0x03, 0x05, 0x07};
  const std::size_t widths[] = {2, 4, 16};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // A long list goes in several structures of whole UUIDs.
    const std::size_t chunk = kLargestStructureBody / widths[i] * widths[i];
    // The chunks are 254, 252 and 240 bytes, so the cap in structure() never splits a UUID. Twenty
    // 128-bit UUIDs (320 bytes) become bodies of 240 and 80 bytes; an empty list gives no
    // structure.
    for (std::size_t at = 0; at < lists[i].size(); at += chunk) {
      structure(listTypes[i], std::span(lists[i]).subspan(at, std::min(chunk, lists[i].size() - at)));
    }
  }
  // Each entry gets a structure of its own, the little-endian UUID followed by the data. The UUID
  // counts towards the 254 bytes, which leaves 252, 250 or 238 for the data.
  for (const ServiceData& entry : advertisement.serviceData) {
    const auto text = serviceUuidString(entry.uuid);
    if (!text) continue;
    std::vector<std::uint8_t> body;
    std::uint8_t type = 0x16;
    if (text->size() == 36) {
      const auto uuid = Uuid::parse(*text);
      body.assign(uuid->bytes.rbegin(), uuid->bytes.rend());
      type = 0x21;
    } else if (const auto value = hexNumber(*text)) {
      for (std::size_t i = 0; i < text->size() / 2; ++i) body.push_back(static_cast<std::uint8_t>(*value >> (8 * i)));
      type = text->size() == 4 ? 0x16 : 0x20;
    } else {
      continue;
    }
    body.insert(body.end(), entry.data.begin(), entry.data.end());
    structure(type, body);
  }
  if (advertisement.localName) {
    const auto* name = reinterpret_cast<const std::uint8_t*>(advertisement.localName->data());
    structure(0x09, std::span(name, advertisement.localName->size()));
  }
  if (advertisement.txPowerLevel) {
    // The cast keeps the two's complement bits, so -4 dBm is sent as 0xFC. The local gives the
    // span an object to point at.
    const auto level = static_cast<std::uint8_t>(*advertisement.txPowerLevel);
    structure(0x0A, std::span(&level, 1));
  }
  if (advertisement.appearance) {
    // Little-endian: 0x0341 is sent as 41 03.
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(*advertisement.appearance),
                                  static_cast<std::uint8_t>(*advertisement.appearance >> 8)};
    structure(0x19, bytes);
  }
  if (advertisement.manufacturerData) structure(0xFF, *advertisement.manufacturerData);
  return data;
}

// Fills the array from its end, because HCI sends addresses least significant byte first:
// "AA:BB:CC:DD:EE:FF" becomes FF EE DD CC BB AA.
std::array<std::uint8_t, 6> addressBytes(const std::string& text) {
  std::array<std::uint8_t, 6> bytes{};
  if (text.size() != 17) return bytes;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto value = hexNumber(std::string_view(text).substr(3 * i, 2));
    // The last pair has no colon after it, and for i = 5 the index would be 17, past the last
    // character. A bad pair discards the bytes already stored, so the result is a full address or
    // all zeros.
    if (!value || (i < 5 && text[3 * i + 2] != ':')) return {};
    bytes[5 - i] = static_cast<std::uint8_t>(*value);
  }
  return bytes;
}

std::vector<std::uint8_t> metaEvent(std::uint8_t subevent, const std::vector<std::uint8_t>& report) {
  std::vector<std::uint8_t> event;
  event.reserve(4 + report.size());
  event.push_back(kLeMetaEvent);
  // The length counts the subevent and the report count besides the report. It fits a byte because
  // reports are at most 41 bytes (legacy) or 253 (extended).
  event.push_back(static_cast<std::uint8_t>(report.size() + 2));
  event.push_back(subevent);
  event.push_back(1);  // one report
  event.insert(event.end(), report.begin(), report.end());
  return event;
}

}  // namespace

void appendAdvertisingReportEvents(const Advertisement& advertisement, std::vector<std::vector<std::uint8_t>>& events) {
  const auto data = advertisingData(advertisement);
  const auto address = addressBytes(advertisement.address);
  // Clamping comes before the narrowing, which would otherwise wrap: -200 becomes -127 and not 56.
  // The top is 126 because 127 means "not available" in HCI.
  const auto rssi = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp<long>(advertisement.rssi, -127, 126)));
  // A report knows public and random; the kind of random address is in its top bits.
  const bool random = advertisement.addressType != AddressType::Unknown && advertisement.addressType != AddressType::Public;
  const std::uint8_t addressType = random ? 0x01 : 0x00;
  std::vector<std::uint8_t> report;
  // Room for a whole report first: GCC 12 at -O3 reads the growing writes below as a
  // write past the end (-Wstringop-overflow), which they are not.
  report.reserve(data.size() + 32);
  // An advertisement without data also goes this way, as one report of data length 0; the loop
  // further down would give no event for it.
  if (data.size() <= kLegacyDataLimit) {
    report.push_back(advertisement.scanResponse ? kScanRsp : kAdvInd);
    report.push_back(addressType);
    report.insert(report.end(), address.begin(), address.end());
    report.push_back(static_cast<std::uint8_t>(data.size()));
    report.insert(report.end(), data.begin(), data.end());
    // The RSSI follows the data in a legacy report but precedes it in an extended one.
    report.push_back(rssi);
    events.push_back(metaEvent(kLeAdvertisingReport, report));
    return;
  }
  // 500 bytes of data go out as parts of 229, 229 and 42, the first two marked as having more to
  // come. Each part repeats the address and the RSSI.
  for (std::size_t at = 0; at < data.size(); at += kExtendedPartLimit) {
    const std::size_t n = std::min(kExtendedPartLimit, data.size() - at);
    std::uint16_t type = kExtendedConnectableScannable;
    if (advertisement.scanResponse) type |= kExtendedScanResponse;
    if (at + n < data.size()) type |= kExtendedMoreToCome;
    // assign() drops the previous part's bytes and keeps the reserved storage. The type goes low
    // byte first: 0x0023 for a part with more to come, 0x0003 for the last.
    report.assign({static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8), addressType});
    report.insert(report.end(), address.begin(), address.end());
    // PHYs (1M, none), set 0, no TX power, RSSI, no periodic advertising, no direct address.
    for (std::uint8_t byte : {0x01, 0x00, 0x00, 0x7F}) report.push_back(byte);
    report.push_back(rssi);
    // Two bytes of periodic interval, one of direct address type and six of direct address.
    report.insert(report.end(), 9, 0x00);
    report.push_back(static_cast<std::uint8_t>(n));
    report.insert(report.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + n));
    events.push_back(metaEvent(kLeExtendedAdvertisingReport, report));
  }
}

}  // namespace ovt::detail::hci
