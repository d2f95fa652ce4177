// BTHome v2 service data (UUID 0xFCD2): a device information byte, then objects, each an
// id byte and a value whose size and factor the id fixes (bthome.io/format). Objects may
// repeat (two temperatures) and come in any order.
#include <algorithm>
#include <array>

#include "formats/reading_builder.h"

namespace ovt::formats {

namespace {

// Decodes BTHome service data into named readings, driven by a table with one entry per object id.
// decodeBTHome() checks the version, settles the sender's address and, for an encrypted frame, has
// the decryptor open it into a local buffer. Plain and decrypted bytes then take the same path
// through decodeObjects(), which looks up each id, checks that its value fits and hands it to the
// ReadingBuilder by shape.
enum class Shape : std::uint8_t { kNone, kNumber, kBinary, kPacketId, kButton, kDimmer, kText, kRaw, kTimestamp };

// The defaults matter: an id the table does not set keeps the shape kNone, which decodeObjects()
// takes as unknown.
struct ObjectType {
  Shape shape = Shape::kNone;
  std::uint8_t size = 0;  // bytes of the value; text and raw carry their own
  bool isSigned = false;
  std::uint8_t decimals = 0;
  double factor = 1;
  std::string_view name;
  std::string_view unit;
};

// The arguments follow the order of the table's rows, not that of the fields: factor comes before
// decimals here and after it in ObjectType.
constexpr ObjectType number(std::string_view name, std::string_view unit, std::uint8_t size, bool isSigned,
                            double factor, std::uint8_t decimals) {
  return {Shape::kNumber, size, isSigned, decimals, factor, name, unit};
}
constexpr ObjectType binary(std::string_view name) { return {Shape::kBinary, 1, false, 0, 1, name, ""}; }

// The published object table, by id.
constexpr std::array<ObjectType, 256> kObjects = [] {
  std::array<ObjectType, 256> t{};
  t[0x00] = {Shape::kPacketId, 1, false, 0, 1, "packet_id", ""};
  t[0x01] = number("battery", "%", 1, false, 1, 0);
  t[0x02] = number("temperature", "°C", 2, true, 0.01, 2);
  // The bytes C4 09 are 0x09C4, 2500, and give 25.00 °C. `decimals` goes with the factor, so that
  // the reading keeps the digits the sensor sent.
  t[0x03] = number("humidity", "%", 2, false, 0.01, 2);
  t[0x04] = number("pressure", "hPa", 3, false, 0.01, 2);
  t[0x05] = number("illuminance", "lx", 3, false, 0.01, 2);
  t[0x06] = number("mass", "kg", 2, false, 0.01, 2);
  t[0x07] = number("mass", "lb", 2, false, 0.01, 2);
  t[0x08] = number("dew_point", "°C", 2, true, 0.01, 2);
  t[0x09] = number("count", "", 1, false, 1, 0);
  t[0x0A] = number("energy", "kWh", 3, false, 0.001, 3);
  t[0x0B] = number("power", "W", 3, false, 0.01, 2);
  t[0x0C] = number("voltage", "V", 2, false, 0.001, 3);
  t[0x0D] = number("pm25", "µg/m³", 2, false, 1, 0);
  t[0x0E] = number("pm10", "µg/m³", 2, false, 1, 0);
  t[0x0F] = binary("generic_boolean");
  t[0x10] = binary("power_on");
  t[0x11] = binary("opening");
  t[0x12] = number("co2", "ppm", 2, false, 1, 0);
  t[0x13] = number("tvoc", "µg/m³", 2, false, 1, 0);
  t[0x14] = number("moisture", "%", 2, false, 0.01, 2);
  t[0x15] = binary("battery_low");
  t[0x16] = binary("battery_charging");
  t[0x17] = binary("carbon_monoxide");
  t[0x18] = binary("cold");
  t[0x19] = binary("connectivity");
  t[0x1A] = binary("door");
  t[0x1B] = binary("garage_door");
  t[0x1C] = binary("gas");
  t[0x1D] = binary("heat");
  t[0x1E] = binary("light");
  t[0x1F] = binary("lock");
  t[0x20] = binary("moisture_detected");
  t[0x21] = binary("motion");
  t[0x22] = binary("moving");
  t[0x23] = binary("occupancy");
  t[0x24] = binary("plug");
  t[0x25] = binary("presence");
  t[0x26] = binary("problem");
  t[0x27] = binary("running");
  t[0x28] = binary("safety");
  t[0x29] = binary("smoke");
  t[0x2A] = binary("sound");
  t[0x2B] = binary("tamper");
  t[0x2C] = binary("vibration");
  t[0x2D] = binary("window");
  // Several ids share a name and differ in size or factor: humidity is in hundredths of a percent
  // under 0x03 and in whole percent here.
  t[0x2E] = number("humidity", "%", 1, false, 1, 0);
  t[0x2F] = number("moisture", "%", 1, false, 1, 0);
  t[0x3A] = {Shape::kButton, 1, false, 0, 1, "button", ""};
  // Two separate bytes, not one 16-bit number: the event, then a signed count of steps.
  t[0x3C] = {Shape::kDimmer, 2, false, 0, 1, "dimmer", ""};
  t[0x3D] = number("count", "", 2, false, 1, 0);
  t[0x3E] = number("count", "", 4, false, 1, 0);
  t[0x3F] = number("rotation", "°", 2, true, 0.1, 1);
  t[0x40] = number("distance", "mm", 2, false, 1, 0);
  t[0x41] = number("distance", "m", 2, false, 0.1, 1);
  t[0x42] = number("duration", "s", 3, false, 0.001, 3);
  t[0x43] = number("current", "A", 2, false, 0.001, 3);
  t[0x44] = number("speed", "m/s", 2, false, 0.01, 2);
  t[0x45] = number("temperature", "°C", 2, true, 0.1, 1);
  t[0x46] = number("uv_index", "", 1, false, 0.1, 1);
  t[0x47] = number("volume", "L", 2, false, 0.1, 1);
  t[0x48] = number("volume", "mL", 2, false, 1, 0);
  t[0x49] = number("volume_flow_rate", "m³/h", 2, false, 0.001, 3);
  t[0x4A] = number("voltage", "V", 2, false, 0.1, 1);
  t[0x4B] = number("gas", "m³", 3, false, 0.001, 3);
  t[0x4C] = number("gas", "m³", 4, false, 0.001, 3);
  t[0x4D] = number("energy", "kWh", 4, false, 0.001, 3);
  t[0x4E] = number("volume", "L", 4, false, 0.001, 3);
  t[0x4F] = number("water", "L", 4, false, 0.001, 3);
  t[0x50] = {Shape::kTimestamp, 4, false, 0, 1, "timestamp", "s"};
  t[0x51] = number("acceleration", "m/s²", 2, false, 0.001, 3);
  t[0x52] = number("gyroscope", "°/s", 2, false, 0.001, 3);
  // Size 0 is a placeholder; for text and raw the length is read from the frame.
  t[0x53] = {Shape::kText, 0, false, 0, 1, "text", ""};
  t[0x54] = {Shape::kRaw, 0, false, 0, 1, "raw", ""};
  t[0x55] = number("volume_storage", "L", 4, false, 0.001, 3);
  t[0x56] = number("conductivity", "µS/cm", 2, false, 1, 0);
  t[0x57] = number("temperature", "°C", 1, true, 1, 0);
  // A raw value of 60 gives 21.00 °C, and the largest, 127, gives 44.45 °C.
  t[0x58] = number("temperature", "°C", 1, true, 0.35, 2);
  t[0x59] = number("count", "", 1, true, 1, 0);
  t[0x5A] = number("count", "", 2, true, 1, 0);
  t[0x5B] = number("count", "", 4, true, 1, 0);
  t[0x5C] = number("power", "W", 4, true, 0.01, 2);
  t[0x5D] = number("current", "A", 2, true, 0.001, 3);
  t[0x5E] = number("direction", "°", 2, false, 0.01, 2);
  t[0x5F] = number("precipitation", "mm", 2, false, 0.1, 1);
  t[0x60] = number("channel", "", 1, false, 1, 0);
  t[0x61] = number("rotational_speed", "rpm", 2, false, 1, 0);
  t[0x62] = number("speed", "m/s", 4, true, 0.000001, 6);
  t[0x63] = number("acceleration", "m/s²", 4, true, 0.000001, 6);
  t[0x64] = number("light_level", "", 1, false, 1, 0);
  t[0xF0] = number("device_type_id", "", 2, false, 1, 0);
  t[0xF1] = number("firmware_version", "", 4, false, 1, 0);
  t[0xF2] = number("firmware_version", "", 3, false, 1, 0);
  return t;
}();

// The low bits of the device information byte hold flags and its top three the version: 0x40 is a
// plain version 2 frame, 0x41 an encrypted one, and 0x43 is encrypted and carries the address.
constexpr std::uint8_t kEncryptedBit = 0x01;
constexpr std::uint8_t kAddressIncludedBit = 0x02;
constexpr std::uint8_t kVersion2 = 2;
constexpr std::size_t kCounterSize = 4;
constexpr std::size_t kTagSize = 4;

// The objects of `data`, one after another, into `out`.
DecodeStatus decodeObjects(std::span<const std::uint8_t> data, FormatReading& out) {
  ReadingBuilder builder(out);
  std::size_t at = 0;
  while (at < data.size() && !builder.full()) {
    const ObjectType& type = kObjects[data[at]];
    // The size of an unknown object is unknown too, so nothing after it can be found and decoding
    // ends here. What came before it has already gone to the builder.
    if (type.shape == Shape::kNone) return DecodeStatus::kUnknownObject;
    ++at;
    std::size_t size = type.size;
    if (type.shape == Shape::kText || type.shape == Shape::kRaw) {
      // The id was the last byte, so there is no length to read.
      if (at == data.size()) return DecodeStatus::kMalformed;
      size = data[at++];
    }
    // `at` is never past the end here, so the subtraction cannot wrap. A 2-byte temperature with a
    // single byte left fails this test, and the reads below can rely on `size` bytes.
    if (data.size() - at < size) return DecodeStatus::kMalformed;
    const std::uint8_t* value = data.data() + at;
    at += size;
    switch (type.shape) {
      case Shape::kNumber:
        builder.number(type.name, type.unit,
                       static_cast<double>(littleEndianInteger(value, size, type.isSigned)) * type.factor, type.decimals);
        break;
      case Shape::kTimestamp:
        builder.number(type.name, type.unit, static_cast<double>(littleEndianInteger(value, size, false)), 0);
        break;
      case Shape::kBinary:
        builder.binary(type.name, value[0] != 0);
        break;
      case Shape::kPacketId:
        // Kept apart as well as among the readings, so a caller can get at it without searching
        // them by name.
        out.hasPacketId = true;
        out.packetId = value[0];
        builder.number(type.name, type.unit, value[0], 0);
        break;
      case Shape::kButton:
        builder.event(type.name, value[0], 0);
        break;
      case Shape::kDimmer:
        // The step count is signed: 0xFD is -3, a turn the other way.
        builder.event(type.name, value[0], static_cast<std::int8_t>(value[1]));
        break;
      case Shape::kText:
        builder.bytes(type.name, FieldKind::kText, {value, size});
        break;
      case Shape::kRaw:
        builder.bytes(type.name, FieldKind::kBytes, {value, size});
        break;
      // Cannot be reached, as kNone returned above; it keeps the switch complete over Shape.
      case Shape::kNone:
        break;
    }
  }
  return builder.status();
}

}  // namespace

DecodeStatus decodeBTHome(const FrameView& frame, FormatReading& out, FrameDecryptor* decryptor) {
  const std::span<const std::uint8_t> data = frame.bytes;
  if (data.empty()) return DecodeStatus::kMalformed;
  const std::uint8_t info = data[0];
  // Checked before `out` is touched, so a frame of another version leaves it as it was.
  if (info >> 5 != kVersion2) return DecodeStatus::kUnsupportedVersion;
  out.format = BeaconFormat::kBTHome;
  std::size_t start = 1;
  std::array<std::uint8_t, 6> address = frame.address;
  if ((info & kAddressIncludedBit) != 0) {
    if (data.size() < start + 6) return DecodeStatus::kMalformed;
    // With start at 1, address[0] comes from data[6] and address[5] from data[1]. The address in
    // the frame takes the place of the one the frame was received with, also in the nonce.
    for (std::size_t i = 0; i < 6; ++i) address[i] = data[start + 5 - i];  // sent least significant first
    start += 6;
  }
  if ((info & kEncryptedBit) == 0) return decodeObjects(data.subspan(start), out);

  // The shortest frame that passes has 9 bytes, or 15 with an address. This stands before the test
  // for a decryptor, so a cut-off frame is malformed with or without a key.
  if (data.size() < start + kCounterSize + kTagSize) return DecodeStatus::kMalformed;
  if (decryptor == nullptr) return DecodeStatus::kEncryptedWithoutKey;
  SealedFrame sealed;
  sealed.address = address;
  // The counter and tag are found from the end. In a 20-byte frame without an address, bytes 1 to
  // 11 are ciphertext, 12 to 15 the counter and 16 to 19 the tag.
  const std::size_t counterAt = data.size() - kTagSize - kCounterSize;
  sealed.ciphertext = data.subspan(start, counterAt - start);
  sealed.tag = data.subspan(data.size() - kTagSize);
  sealed.counter = static_cast<std::uint32_t>(littleEndianInteger(data.data() + counterAt, kCounterSize, false));
  // The nonce: address, the UUID as sent (least significant byte first), the device
  // information byte and the counter.
  auto nonce = sealed.nonce.begin();
  // The order is fixed, as the sender made its nonce the same way: 6 + 2 + 1 + 4 bytes, 13 in all.
  // One byte out of place and the tag no longer matches.
  nonce = std::copy(address.begin(), address.end(), nonce);
  *nonce++ = static_cast<std::uint8_t>(frame.id & 0xFF);
  *nonce++ = static_cast<std::uint8_t>(frame.id >> 8);
  *nonce++ = info;
  // The counter goes in as it was sent, not from the integer decoded above, so the host's byte
  // order plays no part.
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(counterAt), data.begin() + static_cast<std::ptrdiff_t>(counterAt + kCounterSize), nonce);

  std::array<std::uint8_t, FormatReading::kMaxBytes> plaintext;
  // The plaintext is as long as the ciphertext, so this has to hold before the decryptor is given
  // the buffer.
  if (sealed.ciphertext.size() > plaintext.size()) return DecodeStatus::kMalformed;
  const DecodeStatus opened = decryptor->open(sealed, {plaintext.data(), sealed.ciphertext.size()});
  // The buffer is not decoded unless the frame opened, so a wrong key yields the decryptor's
  // status and no readings.
  if (opened != DecodeStatus::kOk) return opened;
  out.encrypted = true;
  return decodeObjects({plaintext.data(), sealed.ciphertext.size()}, out);
}

}  // namespace ovt::formats
