#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "orvelant/formats/BeaconFormats.h"

namespace ovt::formats {

inline std::uint16_t littleEndian16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] | b[1] << 8); }
inline std::uint16_t bigEndian16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); }
inline std::uint32_t bigEndian32(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}
// The `size` bytes at `b`, least significant first, as a signed or unsigned integer.
inline std::int64_t littleEndianInteger(const std::uint8_t* b, std::size_t size, bool isSigned) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | b[i];
  if (isSigned && size < 8 && (value >> (size * 8 - 1) & 1U) != 0) value |= ~std::uint64_t{0} << (size * 8);
  return static_cast<std::int64_t>(value);
}

// Appends fields to a reading; a reading that is full takes no more and says so.
class ReadingBuilder {
 public:
  explicit ReadingBuilder(FormatReading& reading) : reading_(reading) {}

  void number(std::string_view name, std::string_view unit, double value, std::uint8_t decimals) {
    if (ReadingField* field = next()) *field = {name, unit, FieldKind::kNumber, decimals, value, 0, 0};
  }
  void binary(std::string_view name, bool value) {
    if (ReadingField* field = next()) *field = {name, "", FieldKind::kBinary, 0, value ? 1.0 : 0.0, 0, 0};
  }
  void event(std::string_view name, std::uint8_t code, double steps) {
    if (ReadingField* field = next()) *field = {name, "", FieldKind::kEvent, 0, static_cast<double>(code), 0, 0};
    if (steps != 0) number("steps", "", steps, 0);
  }
  // `bytes` are copied into the reading.
  void bytes(std::string_view name, FieldKind kind, std::span<const std::uint8_t> bytes) {
    if (reading_.byteCount + bytes.size() > FormatReading::kMaxBytes) {
      full_ = true;
      return;
    }
    ReadingField* field = next();
    if (field == nullptr) return;
    *field = {name, "", kind, 0, 0, reading_.byteCount, static_cast<std::uint16_t>(bytes.size())};
    for (const std::uint8_t byte : bytes) reading_.bytes[reading_.byteCount++] = byte;
  }
  // Appends to the last field, which must be a text or bytes field and the last to take bytes.
  bool append(std::string_view text) {
    if (reading_.byteCount + text.size() > FormatReading::kMaxBytes) return false;
    for (const char c : text) reading_.bytes[reading_.byteCount++] = static_cast<std::uint8_t>(c);
    reading_.fields[reading_.fieldCount - 1].length += static_cast<std::uint16_t>(text.size());
    return true;
  }
  void rssiAtOneMetre(int dbm) {
    reading_.rssiAtOneMetre = static_cast<std::int16_t>(dbm);
    reading_.hasRssiAtOneMetre = true;
  }

  bool full() const { return full_; }
  DecodeStatus status() const { return full_ ? DecodeStatus::kTooManyFields : DecodeStatus::kOk; }

 private:
  ReadingField* next() {
    if (reading_.fieldCount == FormatReading::kMaxFields) {
      full_ = true;
      return nullptr;
    }
    return &reading_.fields[reading_.fieldCount++];
  }

  FormatReading& reading_;
  bool full_ = false;
};

// The decoders of each format, for the dispatch (decode_frame.cpp). Each fills an empty
// `out` and sets its format.
DecodeStatus decodeBTHome(const FrameView& frame, FormatReading& out, FrameDecryptor* decryptor);
DecodeStatus decodeEddystone(std::span<const std::uint8_t> data, FormatReading& out);
DecodeStatus decodeAltBeacon(std::span<const std::uint8_t> data, FormatReading& out);
DecodeStatus decodeRuuviRawV2(std::span<const std::uint8_t> data, FormatReading& out);
DecodeStatus decodeAtcThermometer(std::span<const std::uint8_t> data, FormatReading& out);
DecodeStatus decodeIBeacon(std::span<const std::uint8_t> data, FormatReading& out);

// True when manufacturer data is an AltBeacon frame (its beacon code follows the company id).
bool isAltBeacon(std::span<const std::uint8_t> data);

}  // namespace ovt::formats
