// SPDX-License-Identifier: Apache-2.0
#include "support/btsnoop_file.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "orvelant/platform/Uuid.h"

namespace ovt::testing {
namespace {

// Microseconds from 0000-01-01 to 1970-01-01, the btsnoop epoch; the file starts at
// 2026-01-01 00:00:00 UTC.
constexpr std::uint64_t kEpochDelta = 0x00dcddb30f2f8000ULL;
// Both terms are in microseconds and 64 bits wide; the seconds are scaled before the sum.
constexpr std::uint64_t kStart = kEpochDelta + 1767225600ULL * 1000000ULL;

// Appends the lowest `bytes` bytes of the value, most significant first: 1002 in 4 bytes becomes
// 00 00 03 EA. Higher bytes are cut off silently.
void putBig(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The length byte counts the type as well as the body, but not itself: the body E0 FF with type
// 0x03 becomes 03 03 E0 FF. A body may have at most 254 bytes for the length to fit.
std::vector<std::uint8_t> adStructure(std::uint8_t type, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(body.size() + 1), type};
  out.reserve(2 + body.size());  // GCC 12 at -O3 reads the insert below as past the end without it
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> addressBytes(const std::string& given) {
  const std::string text = given.empty() ? "AA:BB:CC:DD:EE:FF" : given;
  std::vector<std::uint8_t> bytes(6);
  // Each pair of digits starts at 3 * i and is stored from the back, so 01:02:03:04:05:06 becomes
  // 06 05 04 03 02 01. The separators are not checked; a pair that does not start with a hex digit
  // makes stoi throw.
  for (int i = 0; i < 6; ++i) bytes[5 - i] = static_cast<std::uint8_t>(std::stoi(text.substr(3 * i, 2), nullptr, 16));
  return bytes;
}

std::vector<std::uint8_t> advertisingData(const Advertisement& advertisement) {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> short16;
  std::vector<std::uint8_t> long128;
  for (const auto& text : advertisement.serviceUuids) {
    // The length of the text alone decides: four characters are a 16-bit UUID, and everything else
    // must parse as a full one. "ffe0" is stored as E0 FF.
    if (text.size() == 4) {
      const auto value = static_cast<std::uint16_t>(std::stoi(text, nullptr, 16));
      short16.push_back(static_cast<std::uint8_t>(value & 0xFF));
      short16.push_back(static_cast<std::uint8_t>(value >> 8));
    } else {
      const auto uuid = Uuid::parse(text);
      if (!uuid) throw std::invalid_argument("not a UUID: " + text);
      // UUIDs go over the air least significant byte first, hence the reversed iterators.
      long128.insert(long128.end(), uuid->bytes.rbegin(), uuid->bytes.rend());
    }
  }
  auto append = [&data](const std::vector<std::uint8_t>& structure) {
    data.insert(data.end(), structure.begin(), structure.end());
  };
  // The UUIDs were gathered first so that each size makes one list; the order between short and
  // long ones is not kept.
  if (!short16.empty()) append(adStructure(0x03, short16));
  if (!long128.empty()) append(adStructure(0x07, long128));
  if (advertisement.manufacturerData) append(adStructure(0xFF, *advertisement.manufacturerData));
  return data;
}

std::vector<std::uint8_t> leAdvertisingReportEvent(const Advertisement& advertisement) {
  const auto data = advertisingData(advertisement);
  // subevent, one report, ADV_IND or SCAN_RSP, public address
  std::vector<std::uint8_t> parameters;
  // 12 is 4 leading bytes, 6 of address, 1 of data length and 1 of RSSI.
  parameters.reserve(12 + data.size());
  for (std::uint8_t byte : {0x02, 0x01, advertisement.scanResponse ? 0x04 : 0x00, 0x00}) parameters.push_back(byte);
  const auto address = addressBytes(advertisement.address);
  parameters.insert(parameters.end(), address.begin(), address.end());
  parameters.push_back(static_cast<std::uint8_t>(data.size()));
  parameters.insert(parameters.end(), data.begin(), data.end());
  // The RSSI is a signed byte in two's complement: -60 becomes 0xC4.
  parameters.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(advertisement.rssi)));

  std::vector<std::uint8_t> event;
  event.reserve(2 + parameters.size());
  event.push_back(0x3E);
  // Counts what follows it: with 4 bytes of advertising data that is 16.
  event.push_back(static_cast<std::uint8_t>(parameters.size()));
  event.insert(event.end(), parameters.begin(), parameters.end());
  return event;
}

BtsnoopFile::BtsnoopFile(std::uint32_t datalink) : datalink_(datalink) {
  const char magic[] = "btsnoop";
  bytes_.assign(magic, magic + 8);  // with its terminating zero
  putBig(bytes_, 1, 4);
  putBig(bytes_, datalink, 4);
}

// Rounds to the nearest microsecond, since a product that falls just short of a whole number would
// otherwise lose one.
std::uint64_t BtsnoopFile::stampAt(double t) { return kStart + static_cast<std::uint64_t>(std::llround(t * 1e6)); }

void BtsnoopFile::addEvent(double t, std::span<const std::uint8_t> event) { addStampedEvent(stampAt(t), event); }

void BtsnoopFile::addStampedEvent(std::uint64_t stamp, std::span<const std::uint8_t> event) {
  // H4 needs a leading byte to tell an event from other packets. The monitor format keeps the kind
  // in the record's flags instead, so the event goes in as it is; any datalink other than kH4 is
  // framed that way.
  if (datalink_ == kH4) {
    std::vector<std::uint8_t> packet{0x04};
    packet.insert(packet.end(), event.begin(), event.end());
    addStampedRecord(stamp, 0x03, packet);  // received, command or event
  } else {
    addStampedRecord(stamp, 0x0003, event);  // controller 0, event packet
  }
}

void BtsnoopFile::addRecord(double t, std::uint32_t flags, std::span<const std::uint8_t> data) {
  addStampedRecord(stampAt(t), flags, data);
}

void BtsnoopFile::addStampedRecord(std::uint64_t stamp, std::uint32_t flags, std::span<const std::uint8_t> data) {
  // Original and included length are equal because nothing is truncated. Flags, a drop count of
  // zero and the stamp complete the 24-byte record header, all big-endian.
  putBig(bytes_, data.size(), 4);
  putBig(bytes_, data.size(), 4);
  putBig(bytes_, flags, 4);
  putBig(bytes_, 0, 4);
  putBig(bytes_, stamp, 8);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
}

void BtsnoopFile::write(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
}

}  // namespace ovt::testing
