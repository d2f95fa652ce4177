// Eddystone service data (UUID 0xFEAA), by its frame type: UID (0x00), URL (0x10) and
// unencrypted TLM (0x20, version 0), as github.com/google/eddystone lays them out.
#include <array>

#include "formats/reading_builder.h"

namespace ovt::formats {

namespace {

constexpr std::uint8_t kUid = 0x00;
constexpr std::uint8_t kUrl = 0x10;
constexpr std::uint8_t kTlm = 0x20;
// Eddystone calibrates its power at 0 m; the signal at 1 m is 41 dB weaker.
constexpr int kLossAtOneMetre = 41;

constexpr std::array<std::string_view, 4> kSchemes{"http://www.", "https://www.", "http://", "https://"};
constexpr std::array<std::string_view, 14> kExpansions{".com/", ".org/", ".edu/", ".net/", ".info/", ".biz/", ".gov/",
                                                       ".com",  ".org",  ".edu",  ".net",  ".info",  ".biz",  ".gov"};

void txPower(ReadingBuilder& builder, std::uint8_t byte) {
  const int dbm = static_cast<std::int8_t>(byte);
  builder.number("tx_power_0m", "dBm", dbm, 0);
  builder.rssiAtOneMetre(dbm - kLossAtOneMetre);
}

DecodeStatus decodeUid(std::span<const std::uint8_t> data, FormatReading& out) {
  // Two reserved bytes may follow the instance; some beacons leave them out.
  if (data.size() < 18) return DecodeStatus::kMalformed;
  out.format = BeaconFormat::kEddystoneUid;
  ReadingBuilder builder(out);
  txPower(builder, data[1]);
  builder.bytes("namespace", FieldKind::kBytes, data.subspan(2, 10));
  builder.bytes("instance", FieldKind::kBytes, data.subspan(12, 6));
  return builder.status();
}

DecodeStatus decodeUrl(std::span<const std::uint8_t> data, FormatReading& out) {
  if (data.size() < 3 || data[2] >= kSchemes.size()) return DecodeStatus::kMalformed;
  out.format = BeaconFormat::kEddystoneUrl;
  ReadingBuilder builder(out);
  txPower(builder, data[1]);
  builder.bytes("url", FieldKind::kText, {});
  bool fits = builder.append(kSchemes[data[2]]);
  for (const std::uint8_t byte : data.subspan(3)) {
    if (byte < kExpansions.size()) {
      fits = fits && builder.append(kExpansions[byte]);
    } else if (byte > 0x20 && byte < 0x7F) {
      const char c = static_cast<char>(byte);
      fits = fits && builder.append({&c, 1});
    } else {
      return DecodeStatus::kMalformed;  // reserved codes and bytes that are no printable ASCII
    }
  }
  return fits ? builder.status() : DecodeStatus::kMalformed;
}

DecodeStatus decodeTlm(std::span<const std::uint8_t> data, FormatReading& out) {
  if (data.size() < 2) return DecodeStatus::kMalformed;
  if (data[1] != 0x00) return DecodeStatus::kUnsupportedVersion;  // version 1 is the encrypted TLM
  if (data.size() < 14) return DecodeStatus::kMalformed;
  out.format = BeaconFormat::kEddystoneTlm;
  ReadingBuilder builder(out);
  const std::uint16_t millivolts = bigEndian16(data.data() + 2);
  if (millivolts != 0) builder.number("voltage", "V", millivolts / 1000.0, 3);  // 0: not battery powered
  const auto temperature = static_cast<std::int16_t>(bigEndian16(data.data() + 4));
  if (temperature != static_cast<std::int16_t>(0x8000)) builder.number("temperature", "°C", temperature / 256.0, 2);  // 8.8 fixed point
  builder.number("advertisement_count", "", bigEndian32(data.data() + 6), 0);
  builder.number("uptime", "s", bigEndian32(data.data() + 10) / 10.0, 1);
  return builder.status();
}

}  // namespace

DecodeStatus decodeEddystone(std::span<const std::uint8_t> data, FormatReading& out) {
  if (data.empty()) return DecodeStatus::kMalformed;
  switch (data[0]) {
    case kUid:
      return decodeUid(data, out);
    case kUrl:
      return decodeUrl(data, out);
    case kTlm:
      return decodeTlm(data, out);
    default:
      return DecodeStatus::kUnsupportedVersion;  // EID and frame types to come
  }
}

}  // namespace ovt::formats
