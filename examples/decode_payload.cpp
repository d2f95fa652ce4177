// SPDX-License-Identifier: Apache-2.0
// Decodes one sensor payload (a bundled one, or hexadecimal bytes given as the first
// argument) and prints the record that the scanner would make for a new sensor.
//
//   decode_payload
//   decode_payload "29 09 D7 11 C5 64 00 00 1A 2B 3C 4D 5E FF 38 00 10 03 E8 01 02 0A"
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/SensorPayload.h"

namespace {

const std::vector<std::uint8_t> kBundledPayload{0x29, 0x09, 0xD7, 0x11, 0xC5, 0x64, 0x00, 0x00, 0x1A, 0x2B, 0x3C,
                                                0x4D, 0x5E, 0xFF, 0x38, 0x00, 0x10, 0x03, 0xE8, 0x01, 0x02, 0x0A};

// Pairs of hexadecimal digits; spaces, ':' and '-' between them are skipped.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

void printText(const char* field, const ovt::OVTBeaconDataModel::Text& text) {
  if (text) {
    std::printf("%s: \"%s\"\n", field, text->c_str());
  } else {
    std::printf("%s: none\n", field);
  }
}

void printDate(const char* field, const std::optional<ovt::Date>& date) {
  if (!date) {
    std::printf("%s: none\n", field);
    return;
  }
  const std::time_t time = std::chrono::system_clock::to_time_t(*date);
  std::tm local{};
  localtime_r(&time, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::printf("%s: %s\n", field, text);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint8_t> data = kBundledPayload;
  if (argc > 1) {
    const auto parsed = parseHex(argv[1]);
    if (!parsed) {
      std::fprintf(stderr, "not hexadecimal bytes: %s\n", argv[1]);
      return 2;
    }
    data = *parsed;
  }
  const auto payload = ovt::decodeSensorPayload(data);
  if (!payload) {
    std::fprintf(stderr, "%zu bytes given; a sensor payload has %zu\n", data.size(), ovt::kSensorPayloadSize);
    return 1;
  }

  // A new sensor's record: the decoded entries, its first service UUID, the signal
  // strength, type 1 (sensor), status 1 (present) and the time of the advertisement.
  ovt::SensorDictionary dictionary = ovt::toSensorDictionary(*payload);
  dictionary["beaconType"] = std::uint64_t{1};
  dictionary["beaconId"] = payload->uniqueId;
  dictionary["uuid"] = std::string("FFE0");
  dictionary["rssi"] = std::int64_t{-60};
  dictionary["status"] = std::int64_t{1};
  dictionary["statusUpdatedDate"] = std::chrono::system_clock::now();
  const auto record = ovt::OVTBeaconDataModel::initWithDictionary(dictionary);

  std::printf("beaconType: %llu\n", static_cast<unsigned long long>(record->beaconType()));
  printText("beaconId", record->beaconId());
  printText("uuid", record->uuid());
  std::printf("major: %lld\n", static_cast<long long>(record->major()));
  std::printf("minor: %lld\n", static_cast<long long>(record->minor()));
  std::printf("rssi: %lld\n", static_cast<long long>(record->rssi()));
  std::printf("txPower: %lld\n", static_cast<long long>(record->txPower()));
  std::printf("emergency: %lld\n", static_cast<long long>(record->emergency()));
  std::printf("battery: %lld\n", static_cast<long long>(record->battery()));
  printText("temperature", record->temperature());
  printText("humidity", record->humidity());
  printText("uniqueId", record->uniqueId());
  printText("tbd", record->tbd());
  std::printf("status: %lld\n", static_cast<long long>(record->status()));
  printDate("statusUpdatedDate", record->statusUpdatedDate());
  printText("xAccel", record->xAccel());
  printText("yAccel", record->yAccel());
  printText("zAccel", record->zAccel());
  return 0;
}
