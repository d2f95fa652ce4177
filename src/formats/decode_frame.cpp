// Which decoder a frame goes to, and the texts of readings.
#include <algorithm>
#include <array>
#include <cstdio>

#include "formats/reading_builder.h"
#include "orvelant/platform/Uuid.h"

namespace ovt {

namespace {

constexpr std::uint16_t kBTHomeUuid = 0xFCD2;
constexpr std::uint16_t kEddystoneUuid = 0xFEAA;
constexpr std::uint16_t kEnvironmentalSensingUuid = 0x181A;
constexpr std::uint16_t kRuuviCompany = 0x0499;
constexpr std::uint16_t kAppleCompany = 0x004C;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Gives each format its own bit in a 32-bit mask, so enumerator values must stay below 32.
std::uint32_t bit(BeaconFormat format) { return 1U << static_cast<unsigned>(format); }

// The 16-bit service UUID alone picks the decoder, and only BTHome is handed the decryptor.
DecodeStatus decodeServiceData(const FrameView& frame, FormatReading& out, FrameDecryptor* decryptor) {
  switch (frame.id) {
    case kBTHomeUuid:
      return formats::decodeBTHome(frame, out, decryptor);
    case kEddystoneUuid:
      return formats::decodeEddystone(frame.bytes, out);
    case kEnvironmentalSensingUuid:
      return formats::decodeAtcThermometer(frame.bytes, out);
    default:
      return DecodeStatus::kNotThisFormat;
  }
}

DecodeStatus decodeManufacturerData(const FrameView& frame, FormatReading& out) {
  // AltBeacon first: any company may send it, Ruuvi included.
  if (formats::isAltBeacon(frame.bytes)) return formats::decodeAltBeacon(frame.bytes, out);
  if (frame.id == kRuuviCompany) return formats::decodeRuuviRawV2(frame.bytes, out);
  // The company id is not enough here: decodeIBeacon itself answers kNotThisFormat for frames of
  // this company that are not iBeacons.
  if (frame.id == kAppleCompany) return formats::decodeIBeacon(frame.bytes, out);
  return DecodeStatus::kNotThisFormat;
}

}  // namespace

// Clears what an earlier frame left in `out`, then dispatches on the kind of data. ReadingBuilder
// appends at fieldCount and byteCount, so both must be 0 before a decoder runs; the old array
// contents may stay, as the counts bound what is valid. A decoder can fail after setting the
// format and some fields, as decodeUrl does on a reserved byte, so check the status before using
// the reading.
DecodeStatus decodeFrame(const FrameView& frame, FormatReading& out, FrameDecryptor* decryptor) {
  out.format = BeaconFormat::kNone;
  out.hasRssiAtOneMetre = false;
  out.rssiAtOneMetre = 0;
  out.encrypted = false;
  out.hasPacketId = false;
  out.packetId = 0;
  out.fieldCount = 0;
  out.byteCount = 0;
  return frame.kind == FrameView::Kind::kServiceData ? decodeServiceData(frame, out, decryptor)
                                                     : decodeManufacturerData(frame, out);
}

// Returns the first field with the name, or null. Names can recur, since ReadingBuilder::event
// adds a "steps" field for each event with steps.
const ReadingField* FormatReading::find(std::string_view name) const {
  for (const ReadingField& field : fieldList()) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

std::string_view formatName(BeaconFormat format) {
  // With no default case, compilers can warn about an enumerator that is not handled; the return
  // after the switch catches values outside the enumeration.
  switch (format) {
    case BeaconFormat::kNone: return "none";
    case BeaconFormat::kBTHome: return "bthome";
    case BeaconFormat::kEddystoneUid: return "eddystone-uid";
    case BeaconFormat::kEddystoneUrl: return "eddystone-url";
    case BeaconFormat::kEddystoneTlm: return "eddystone-tlm";
    case BeaconFormat::kAltBeacon: return "altbeacon";
    case BeaconFormat::kRuuviRawV2: return "ruuvi";
    case BeaconFormat::kAtc1441: return "atc1441";
    case BeaconFormat::kPvvx: return "pvvx";
    case BeaconFormat::kIBeacon: return "ibeacon";
  }
  return "none";
}

std::string_view statusText(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kOk: return "ok";
    case DecodeStatus::kNotThisFormat: return "not a known format";
    case DecodeStatus::kMalformed: return "malformed frame";
    case DecodeStatus::kUnsupportedVersion: return "unsupported version or frame type";
    case DecodeStatus::kUnknownObject: return "unknown object id";
    case DecodeStatus::kTooManyFields: return "too many fields";
    case DecodeStatus::kEncryptedWithoutKey: return "encrypted, no key for the device";
    case DecodeStatus::kAuthenticationFailed: return "encrypted, the key does not open it";
    case DecodeStatus::kReplayed: return "encrypted, replayed counter";
    case DecodeStatus::kRepeated: return "repeated frame";
  }
  return "unknown";
}

// Only text, UUID, bytes and address fields use `bytes`; the other kinds keep their whole content
// in field.value.
std::string fieldText(const FormatReading& reading, const ReadingField& field) {
  const std::span<const std::uint8_t> bytes = reading.bytesOf(field);
  std::string text;
  switch (field.kind) {
    case FieldKind::kNumber: {
      char buffer[48];
      // The field's own decimals set the precision: 21.5 with 2 decimals becomes "21.50".
      const int size = std::snprintf(buffer, sizeof buffer, "%.*f", field.decimals, field.value);
      text.assign(buffer, static_cast<std::size_t>(size));
      // A small negative value can round to zero but keep its sign: -0.004 with 2 decimals prints
      // as "-0.00" and becomes "0.00". In "-0.05" the search finds the 5, so the sign stays.
      if (text[0] == '-' && text.find_first_not_of("0.", 1) == std::string::npos) text.erase(0, 1);  // no "-0.00"
      break;
    }
    case FieldKind::kBinary:
    case FieldKind::kEvent:
      // Flags and event codes are whole numbers stored as double; the cast prints 1 rather than
      // 1.000000.
      text = std::to_string(static_cast<int>(field.value));
      break;
    case FieldKind::kText:
      text.assign(bytes.begin(), bytes.end());
      break;
    case FieldKind::kUuid: {
      Uuid uuid;
      // The smaller of the two sizes bounds the copy, so a field of another length overruns
      // neither array.
      std::copy_n(bytes.begin(), std::min(bytes.size(), uuid.bytes.size()), uuid.bytes.begin());
      text = uuid.string();
      break;
    }
    case FieldKind::kBytes:
    case FieldKind::kAddress:
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Both kinds print as upper-case hex, high digit first; only addresses get colons. The
        // bytes A4 C1 give "A4C1" or "A4:C1".
        if (field.kind == FieldKind::kAddress && i != 0) text += ':';
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
      }
      break;
  }
  return text;
}

// Turns a family name into the bits of its formats: "eddystone" covers three and "atc" two. The
// match is exact and case-sensitive, and an unknown name gives 0, which no valid name does.
std::uint32_t formatMask(std::string_view name) {
  if (name == "bthome") return bit(BeaconFormat::kBTHome);
  if (name == "eddystone") return bit(BeaconFormat::kEddystoneUid) | bit(BeaconFormat::kEddystoneUrl) | bit(BeaconFormat::kEddystoneTlm);
  if (name == "altbeacon") return bit(BeaconFormat::kAltBeacon);
  if (name == "ruuvi") return bit(BeaconFormat::kRuuviRawV2);
  if (name == "atc") return bit(BeaconFormat::kAtc1441) | bit(BeaconFormat::kPvvx);
  if (name == "ibeacon") return bit(BeaconFormat::kIBeacon);
  // Doubling the top bit and subtracting 1 sets that bit and all below it: for bit 3, 8 * 2 - 1 =
  // 15. The kNone bit is then cleared. This needs kIBeacon to have the highest value; a format
  // numbered above it would be missing from "all".
  if (name == "all") return ~bit(BeaconFormat::kNone) & (bit(BeaconFormat::kIBeacon) * 2 - 1);
  return 0;
}

}  // namespace ovt
