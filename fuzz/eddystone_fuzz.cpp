// Arbitrary Eddystone service data: each frame type's fields read back as the bytes they
// came from, and a URL is a scheme and printable ASCII only.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "orvelant/formats/BeaconFormats.h"

using ovt::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ovt::FormatReading reading;
  const ovt::DecodeStatus status = ovt::decodeFrame({ovt::FrameView::Kind::kServiceData, 0xFEAA, {data, size}, {}}, reading);
  if (status != ovt::DecodeStatus::kOk) {
    // The frame is handed over as service data under 0xFEAA, so a refusal may blame its content
    // but not call it a different format.
    check(status != ovt::DecodeStatus::kNotThisFormat);
    return 0;
  }
  // Reads without a bounds check, so a caller must have checked `size` first. Bytes 0x01 0x02 give
  // 0x0102, or 258.
  const auto bigEndian = [&](std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | data[at + i];
    return value;
  };
  switch (reading.format) {
    case ovt::BeaconFormat::kEddystoneUid: {
      check(size >= 18 && data[0] == 0x00);
      // The frame's power byte is signed and 41 dB above the value at one metre: 0xEE is -18,
      // which gives -59.
      check(reading.rssiAtOneMetre == static_cast<std::int8_t>(data[1]) - 41);
      const auto ns = reading.bytesOf(*reading.find("namespace"));
      const auto instance = reading.bytesOf(*reading.find("instance"));
      check(ns.size() == 10 && std::equal(ns.begin(), ns.end(), data + 2));
      check(instance.size() == 6 && std::equal(instance.begin(), instance.end(), data + 12));
      break;
    }
    case ovt::BeaconFormat::kEddystoneUrl: {
      check(data[0] == 0x10);
      const std::string url = ovt::fieldText(reading, *reading.find("url"));
      check(url.starts_with("http://") || url.starts_with("https://"));
      // A byte of 0x80 or more fails whether `char` is signed or not: it is either negative or
      // above 0x7E.
      for (const char c : url) check(c > 0x20 && c < 0x7F);
      // Every byte after the scheme adds at least one character.
      check(url.size() >= size - 3);
      break;
    }
    case ovt::BeaconFormat::kEddystoneTlm: {
      check(size >= 14 && data[0] == 0x20 && data[1] == 0x00);
      check(reading.find("advertisement_count")->value == static_cast<double>(bigEndian(6, 4)));
      check(reading.find("uptime")->value == static_cast<double>(bigEndian(10, 4)) / 10.0);
      const ovt::ReadingField* temperature = reading.find("temperature");
      // 0x8000 marks a temperature that is not available, and the field must be missing exactly
      // then.
      check((temperature == nullptr) == (bigEndian(4, 2) == 0x8000));
      // Signed 8.8 fixed point: 0x1780 is 6016, or 23.5 degrees. Scaling by 256 is exact in a
      // double, so equality holds without a tolerance.
      if (temperature) check(temperature->value * 256 == static_cast<std::int16_t>(bigEndian(4, 2)));
      break;
    }
    default:
      check(false);
  }
  return 0;
}
