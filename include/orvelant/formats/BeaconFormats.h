#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvelant/export.h"

namespace ovt {

/// What an advertisement carries for one of the open formats: service data under a
/// 16-bit UUID, or manufacturer data under a company id. `bytes` follow the UUID or the
/// company id and are only viewed, never copied.
struct FrameView {
  enum class Kind : std::uint8_t { kServiceData, kManufacturerData };
  Kind kind = Kind::kServiceData;
  std::uint16_t id = 0;  ///< the service UUID (0xFCD2, 0xFEAA, 0x181A) or the company id (0x0499, 0x004C, any for AltBeacon)
  std::span<const std::uint8_t> bytes;
  /// The sender's address in display order (first byte first), which the BTHome
  /// encryption's nonce needs; all zeros when unknown.
  std::array<std::uint8_t, 6> address{};
};

enum class BeaconFormat : std::uint8_t {
  kNone,
  kBTHome,
  kEddystoneUid,
  kEddystoneUrl,
  kEddystoneTlm,
  kAltBeacon,
  kRuuviRawV2,
  kAtc1441,
  kPvvx,
  kIBeacon,
};

/// Why a frame gave no reading, or gave one only in part.
enum class DecodeStatus : std::uint8_t {
  kOk,
  kNotThisFormat,         ///< none of the formats claims the frame
  kMalformed,             ///< claimed, but too short or with a field out of range
  kUnsupportedVersion,    ///< a version or frame type the decoders do not know
  kUnknownObject,         ///< a BTHome object id outside the table: the objects before it are kept
  kTooManyFields,         ///< more fields than a reading holds: the first kMaxFields are kept
  kEncryptedWithoutKey,   ///< encrypted, and no key for the sender
  kAuthenticationFailed,  ///< encrypted, and the key does not open it (wrong key or damaged frame)
  kReplayed,              ///< encrypted, with a counter not above the last one accepted from the sender
  kRepeated,              ///< the very frame last accepted from the sender again: devices send each several times
};

/// How a field's value reads.
enum class FieldKind : std::uint8_t {
  kNumber,   ///< `value`, in `unit`, shown with `decimals` decimals
  kBinary,   ///< `value` 0 or 1 (a BTHome binary sensor)
  kEvent,    ///< `value` is the event's code (a BTHome button or dimmer)
  kText,     ///< UTF-8 text in the reading's bytes
  kBytes,    ///< bytes in the reading's bytes, shown as hexadecimal
  kAddress,  ///< six bytes in the reading's bytes, shown as "AA:BB:CC:DD:EE:FF"
  kUuid,     ///< sixteen bytes in the reading's bytes, shown as Uuid::string() shows them
};

/// One decoded quantity. `name` and `unit` point at static text.
struct ReadingField {
  std::string_view name;  ///< "temperature", "humidity", "battery", ... (lower case, '_' between words)
  std::string_view unit;  ///< "°C", "%", "hPa", "V", ""; SI where the format allows
  FieldKind kind = FieldKind::kNumber;
  std::uint8_t decimals = 0;
  double value = 0;
  std::uint16_t offset = 0;  ///< text, bytes and address fields: where they are in FormatReading::bytes
  std::uint16_t length = 0;
};

/// A decoded frame: a fixed-capacity list of fields, so that decoding allocates nothing.
/// Copyable; its fields refer to its own bytes, never to the input.
struct FormatReading {
  static constexpr std::size_t kMaxFields = 40;
  static constexpr std::size_t kMaxBytes = 256;

  BeaconFormat format = BeaconFormat::kNone;
  /// The signal strength expected at 1 m, in dBm, when the format carries one (Eddystone's
  /// 0 m power less 41 dB, AltBeacon's reference RSSI, iBeacon's measured power).
  std::int16_t rssiAtOneMetre = 0;
  bool hasRssiAtOneMetre = false;
  bool encrypted = false;     ///< the frame was encrypted and opened with its key
  bool hasPacketId = false;   ///< BTHome's packet id, for dropping repeats (see PacketIdFilter)
  std::uint8_t packetId = 0;
  std::uint8_t fieldCount = 0;
  std::uint16_t byteCount = 0;
  std::array<ReadingField, kMaxFields> fields{};
  std::array<std::uint8_t, kMaxBytes> bytes{};

  std::span<const ReadingField> fieldList() const { return {fields.data(), fieldCount}; }
  std::span<const std::uint8_t> bytesOf(const ReadingField& field) const { return {bytes.data() + field.offset, field.length}; }
  /// The first field called `name`, or nullptr.
  OVT_EXPORT const ReadingField* find(std::string_view name) const;
};

/// An encrypted frame's parts, as its format lays them out (BTHome: AES-CCM with a
/// 13-byte nonce and a 4-byte tag).
struct SealedFrame {
  std::array<std::uint8_t, 6> address{};  ///< the sender, display order
  std::array<std::uint8_t, 13> nonce{};
  std::uint32_t counter = 0;  ///< rises with every frame the sender encrypts
  std::span<const std::uint8_t> ciphertext;
  std::span<const std::uint8_t> tag;
};

/// Opens encrypted frames; the BTHome decryptor (BTHomeDecryptor.h) is one. Writes
/// ciphertext.size() bytes of plaintext on kOk.
class FrameDecryptor {
 public:
  virtual ~FrameDecryptor() = default;
  virtual DecodeStatus open(const SealedFrame& frame, std::span<std::uint8_t> plaintext) = 0;
};

/// Picks the format from the frame's UUID or company id and its first bytes, and decodes
/// it into `out` (cleared first). An encrypted BTHome frame needs `decryptor`; without one
/// it is kEncryptedWithoutKey. Pure apart from the decryptor; any thread.
OVT_EXPORT DecodeStatus decodeFrame(const FrameView& frame, FormatReading& out, FrameDecryptor* decryptor = nullptr);

/// "bthome", "eddystone-uid", "eddystone-url", "eddystone-tlm", "altbeacon", "ruuvi", "atc1441", "pvvx", "ibeacon".
OVT_EXPORT std::string_view formatName(BeaconFormat format);
/// "ok", "not this format", "malformed", ...: for messages.
OVT_EXPORT std::string_view statusText(DecodeStatus status);
/// The field's value as text: "25.06", "1", "https://goo.gl/Aq18zF", "0102AB", "AA:BB:CC:DD:EE:FF".
OVT_EXPORT std::string fieldText(const FormatReading& reading, const ReadingField& field);

/// The formats one name stands for in a `--formats` list: "bthome", "eddystone" (all
/// three frames), "altbeacon", "ruuvi", "atc" (both thermometer formats), "ibeacon", "all".
/// 0 for an unknown name. Bit i is BeaconFormat(i).
OVT_EXPORT std::uint32_t formatMask(std::string_view name);
inline bool formatInMask(std::uint32_t mask, BeaconFormat format) {
  return (mask >> static_cast<unsigned>(format) & 1U) != 0;
}

/// Drops BTHome repeats: a device sends each reading several times with the same packet
/// id. Remembers the last packet id per address, in a fixed table (the oldest entry
/// gives way), so that it allocates nothing.
class OVT_EXPORT PacketIdFilter {
 public:
  /// true when `reading` has the same packet id as the last one from `address`; a
  /// reading without a packet id is never a repeat.
  bool isRepeat(const std::array<std::uint8_t, 6>& address, const FormatReading& reading);

 private:
  struct Entry {
    std::array<std::uint8_t, 6> address{};
    std::uint8_t packetId = 0;
    bool used = false;
  };
  std::array<Entry, 256> entries_{};
  std::size_t next_ = 0;
};

}  // namespace ovt
