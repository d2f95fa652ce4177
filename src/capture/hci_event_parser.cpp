#include "capture/hci_event_parser.h"

#include <fmt/format.h>

#include <algorithm>

#include "orvelant/platform/Uuid.h"
#include "support/coding.h"
#include "support/utf8.h"

namespace ovt::detail::hci {
namespace {

constexpr std::uint8_t kFlagsEnd = 0;  // a zero length: the significant part is over
// AD types (Bluetooth Assigned Numbers, 2.3).
constexpr std::uint8_t kFlags = 0x01;
constexpr std::uint8_t kShortenedLocalName = 0x08;
constexpr std::uint8_t kCompleteLocalName = 0x09;
constexpr std::uint8_t kTxPowerLevel = 0x0A;
constexpr std::uint8_t kServiceData16 = 0x16;
constexpr std::uint8_t kAppearance = 0x19;
constexpr std::uint8_t kServiceData32 = 0x20;
constexpr std::uint8_t kServiceData128 = 0x21;
constexpr std::uint8_t kManufacturerSpecific = 0xFF;

// The width of the UUIDs an AD type carries: the service UUID lists (0x02-0x07) and the
// service data (one UUID first); 0 for the other types.
std::size_t uuidWidth(std::uint8_t type) {
  switch (type) {
    case 0x02:
    case 0x03:
    case kServiceData16:
      return 2;
    case 0x04:
    case 0x05:
    case kServiceData32:
      return 4;
    case 0x06:
    case 0x07:
    case kServiceData128:
      return 16;
    default:
      return 0;
  }
}

bool isServiceData(std::uint8_t type) {
  return type == kServiceData16 || type == kServiceData32 || type == kServiceData128;
}

// `bytes` is little-endian, as advertised.
std::string uuidText(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 16) {
    Uuid uuid;
    for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = bytes[15 - i];
    return *serviceUuidString(uuid.string());
  }
  std::string hex;
  for (std::size_t i = bytes.size(); i-- > 0;) hex += fmt::format("{:02X}", bytes[i]);
  return *serviceUuidString(hex);
}

// A local name as text: UTF-8, as names are advertised, with what is not replaced.
std::string nameText(std::span<const std::uint8_t> bytes) {
  return utf8Lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Bounds-checked reading of a packet from front to back.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t remaining() const { return bytes_.size(); }
  // The next `n` bytes, or nullopt (consuming nothing) when fewer remain.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > bytes_.size()) return std::nullopt;
    auto head = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return head;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Where the fields of one report sit, by report format.
struct ReportLayout {
  const char* name;
  std::size_t fixedSize;      // bytes before the advertising data
  std::size_t addressOffset;  // address type, then 6 bytes of address
  std::size_t rssiOffset;     // one signed byte, placed after the data when past fixedSize
  std::size_t lengthOffset;   // the data length byte
  bool extended;
};

constexpr ReportLayout kLegacyLayout{"advertising report", 9, 1, 9, 8, false};
constexpr ReportLayout kExtendedLayout{"extended advertising report", 24, 2, 13, 23, true};

constexpr std::uint8_t kLegacyScanResponse = 0x04;
constexpr std::uint16_t kExtendedScanResponse = 0x0008;
constexpr std::size_t kExtendedSetOffset = 11;
constexpr std::uint8_t kRssiNotAvailable = 127;
// The most advertising data an advertising set may carry.
constexpr std::size_t kLargestAdvertisingData = 1650;
constexpr std::size_t kLargestPartialReports = 16;

// The data status of an extended report (event type bits 5-6).
enum class DataStatus { Complete = 0, MoreToCome = 1, Truncated = 2 };

using Partial = HciEventParser::Partial;

// The address type byte of a report: 0 public, 1 random, 2 and 3 the public and random
// identity a controller resolved a private address to, 0xFF anonymous.
AddressType reportAddressType(std::uint8_t type, std::string_view address) {
  switch (type) {
    case 0x00:
    case 0x02:
      return AddressType::Public;
    case 0x01:
      return randomAddressType(address);
    case 0x03:
      return AddressType::RandomStatic;
    default:
      return AddressType::Unknown;
  }
}

// Decodes one report; false when it runs past the end (then nothing more can be read).
// `partials`: the parts of split extended reports so far; `joined`: storage for one.
bool parseReport(Cursor& cursor, const ReportLayout& layout, std::size_t index, LeAdvertisingReports& out,
                 std::vector<Partial>& partials, std::vector<std::uint8_t>& joined) {
  auto fixed = cursor.take(layout.fixedSize);
  if (!fixed) {
    out.fault = fmt::format("{} {} is cut short", layout.name, index);
    return false;
  }
  auto data = cursor.take((*fixed)[layout.lengthOffset]);
  const bool rssiAfterData = layout.rssiOffset >= layout.fixedSize;
  auto trailingRssi = rssiAfterData ? cursor.take(1) : std::optional<std::span<const std::uint8_t>>{};
  if (!data || (rssiAfterData && !trailingRssi)) {
    out.fault = fmt::format("{} {} runs past the end of the event", layout.name, index);
    return false;
  }
  Advertisement advertisement;
  advertisement.address = addressText(fixed->subspan(layout.addressOffset + 1).first<6>());
  advertisement.addressType = reportAddressType((*fixed)[layout.addressOffset], advertisement.address);
  const std::uint8_t rssi = rssiAfterData ? (*trailingRssi)[0] : (*fixed)[layout.rssiOffset];
  advertisement.rssi = rssi == kRssiNotAvailable ? 0 : static_cast<std::int8_t>(rssi);

  std::span<const std::uint8_t> advertisingData = *data;
  DataStatus status = DataStatus::Complete;
  if (layout.extended) {
    const auto eventType = decodeFixed16LE(*fixed);
    advertisement.scanResponse = (eventType & kExtendedScanResponse) != 0;
    status = static_cast<DataStatus>((eventType >> 5) & 0x3);
    // The controller splits a long advertisement over reports of the same set.
    Partial::Key key{};
    std::copy_n(fixed->begin() + static_cast<std::ptrdiff_t>(layout.addressOffset), 7, key.begin());
    key[7] = (*fixed)[kExtendedSetOffset];
    auto partial = std::find_if(partials.begin(), partials.end(), [&](const Partial& p) { return p.key == key; });
    if (status == DataStatus::MoreToCome || partial != partials.end()) {
      if (partial == partials.end()) {
        if (partials.size() >= kLargestPartialReports) partials.erase(partials.begin());
        partials.push_back({key, {}});
        partial = partials.end() - 1;
      }
      partial->data.insert(partial->data.end(), data->begin(), data->end());
      if (partial->data.size() > kLargestAdvertisingData) {
        out.fault = fmt::format("{} {} from {}: its parts hold more than {} bytes", layout.name, index,
                                advertisement.address, kLargestAdvertisingData);
        partials.erase(partial);
        return true;
      }
      if (status == DataStatus::MoreToCome) return true;
      joined = std::move(partial->data);
      partials.erase(partial);
      advertisingData = joined;
    }
  } else {
    advertisement.scanResponse = (*fixed)[0] == kLegacyScanResponse;
  }
  auto fault = decodeAdvertisingData(advertisingData, advertisement);
  // Data the controller says it cut short gives what it holds up to the cut.
  if (fault && status != DataStatus::Truncated) {
    out.fault = fmt::format("{} {} from {}: {}", layout.name, index, advertisement.address, *fault);
    return true;
  }
  out.advertisements.push_back(std::move(advertisement));
  return true;
}

}  // namespace

AdStructures walkAdStructures(std::span<const std::uint8_t> data) {
  AdStructures out;
  Cursor cursor(data);
  while (cursor.remaining() > 0) {
    const std::size_t offset = data.size() - cursor.remaining();
    const std::uint8_t length = (*cursor.take(1))[0];
    if (length == kFlagsEnd) break;
    auto body = cursor.take(length);
    if (!body) {
      out.fault = fmt::format("AD structure at offset {} claims {} bytes, {} remain", offset, length,
                              cursor.remaining());
      break;
    }
    out.structures.push_back({(*body)[0], body->subspan(1)});
  }
  return out;
}

std::optional<std::string> decodeAdvertisingData(std::span<const std::uint8_t> data, Advertisement& advertisement) {
  AdStructures walk = walkAdStructures(data);
  for (const AdStructure& ad : walk.structures) {
    switch (ad.type) {
      case kManufacturerSpecific:
        if (!advertisement.manufacturerData) advertisement.manufacturerData.emplace(ad.data.begin(), ad.data.end());
        continue;
      case kFlags:
        if (!ad.data.empty() && !advertisement.flags) advertisement.flags = ad.data[0];
        continue;
      case kCompleteLocalName:
        advertisement.localName = nameText(ad.data);
        continue;
      case kShortenedLocalName:
        if (!advertisement.localName) advertisement.localName = nameText(ad.data);
        continue;
      case kTxPowerLevel:
        if (!ad.data.empty() && !advertisement.txPowerLevel) advertisement.txPowerLevel = static_cast<std::int8_t>(ad.data[0]);
        continue;
      case kAppearance:
        if (ad.data.size() >= 2 && !advertisement.appearance) {
          advertisement.appearance = decodeFixed16LE(ad.data);
        }
        continue;
      default:
        break;
    }
    const std::size_t width = uuidWidth(ad.type);
    if (width == 0) continue;
    if (isServiceData(ad.type)) {
      if (ad.data.size() < width) {
        return fmt::format("service data of type 0x{:02X} has {} bytes, fewer than its {}-byte UUID", ad.type,
                           ad.data.size(), width);
      }
      std::string uuid = uuidText(ad.data.first(width));
      if (!advertisement.serviceDataFor(uuid)) {
        const auto body = ad.data.subspan(width);
        advertisement.serviceData.push_back({std::move(uuid), {body.begin(), body.end()}});
      }
      continue;
    }
    if (ad.data.size() % width != 0) {
      return fmt::format("service UUID list of type 0x{:02X} has {} bytes, not a multiple of {}", ad.type,
                         ad.data.size(), width);
    }
    for (std::size_t at = 0; at < ad.data.size(); at += width) {
      advertisement.serviceUuids.push_back(uuidText(ad.data.subspan(at, width)));
    }
  }
  return walk.fault;
}

LeAdvertisingReports HciEventParser::parse(std::span<const std::uint8_t> packet) {
  LeAdvertisingReports out;
  Cursor header(packet);
  auto head = header.take(2);
  if (!head) {
    out.fault = fmt::format("event of {} bytes has no header", packet.size());
    return out;
  }
  const std::uint8_t eventCode = (*head)[0];
  auto parameters = header.take((*head)[1]);
  if (!parameters) {
    out.fault = fmt::format("event 0x{:02X} claims {} parameter bytes, {} present", eventCode, (*head)[1],
                            header.remaining());
    return out;
  }
  if (eventCode != kLeMetaEvent || parameters->empty()) return out;
  const std::uint8_t subevent = (*parameters)[0];
  const ReportLayout* layout = subevent == kLeAdvertisingReport           ? &kLegacyLayout
                               : subevent == kLeExtendedAdvertisingReport ? &kExtendedLayout
                                                                          : nullptr;
  if (!layout) return out;
  Cursor cursor(parameters->subspan(1));
  auto count = cursor.take(1);
  if (!count) {
    out.fault = fmt::format("{} event without a report count", layout->name);
    return out;
  }
  for (std::size_t i = 0; i < (*count)[0]; ++i) {
    if (!parseReport(cursor, *layout, i, out, partials_, joined_)) break;
  }
  return out;
}

LeAdvertisingReports parseHciEvent(std::span<const std::uint8_t> packet) { return HciEventParser().parse(packet); }

std::string addressText(std::span<const std::uint8_t, 6> a) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[5], a[4], a[3], a[2], a[1], a[0]);
}

}  // namespace ovt::detail::hci
