// Encrypted BTHome frames: the published encryption example opens with its bindkey, and
// the counter refuses replays. Vectors from bthome.io's encryption page and bthome-ble's
// test_v2_encryption.py / test_parser_v2.py (bindkey 231d39c1d7cc1ab1aee224cd096db932,
// device 54:48:E6:8F:80:A5).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvelant/capture/Capture.h"
#include "orvelant/formats/BTHomeDecryptor.h"

namespace ovt {
namespace {

const std::array<std::uint8_t, 6> kDevice{0x54, 0x48, 0xE6, 0x8F, 0x80, 0xA5};
constexpr const char* kKeysText = "# bindkeys\n\n54:48:E6:8F:80:A5 231d39c1d7cc1ab1aee224cd096db932\n";

constexpr const char* kExample = "41a47266c95f730011223378237214";            // 25.06 C, 50.55 %; the current tag (earlier releases of the example had another)
constexpr const char* kCounter1122867 = "41e445f3c9962b332211006c7c4519";    // counter 1122867
constexpr const char* kCounter1122866 = "41723d3035fb88322211009e7414c0";    // one lower
constexpr const char* kCounter1122868 = "413e932cc7175f34221100553876af";    // one higher
constexpr const char* kCounterMax = "41ba0db07aeef6ffffffff21fd4600";        // 4294967295
constexpr const char* kCounterZero = "41de40b50e676600000000d7cb95de";       // 0, after the device reset

BTHomeDecryptor decryptor() {
  std::string error;
  auto keys = BTHomeDecryptor::fromText(kKeysText, error);
  EXPECT_TRUE(keys.has_value()) << error;
  return std::move(*keys);
}

DecodeStatus decode(const char* hex, FrameDecryptor& keys, FormatReading& reading,
                    const std::array<std::uint8_t, 6>& address = kDevice) {
  const auto bytes = *parseHexBytes(hex);
  return decodeFrame({FrameView::Kind::kServiceData, 0xFCD2, bytes, address}, reading, &keys);
}

TEST(BTHomeDecryptor, OpensThePublishedExample) {
  BTHomeDecryptor keys = decryptor();
  FormatReading reading;
  ASSERT_EQ(decode(kExample, keys, reading), DecodeStatus::kOk);
  EXPECT_TRUE(reading.encrypted);
  ASSERT_EQ(reading.fieldCount, 2);
  EXPECT_EQ(fieldText(reading, reading.fields[0]), "25.06");
  EXPECT_EQ(reading.fields[0].name, "temperature");
  EXPECT_EQ(fieldText(reading, reading.fields[1]), "50.55");
  EXPECT_EQ(reading.fields[1].name, "humidity");
}

TEST(BTHomeDecryptor, RefusesACounterNotAboveTheLastAccepted) {
  struct Step {
    const char* frame;
    DecodeStatus status;
  };
  // bthome-ble's same, decreasing and increasing counter cases in one sequence: the very
  // frame last accepted again is a repeat (a device sends each several times), any other
  // frame with a counter not above it a replay.
  const Step steps[] = {
      {kCounter1122867, DecodeStatus::kOk},       {kCounter1122867, DecodeStatus::kRepeated},
      {kCounter1122866, DecodeStatus::kReplayed}, {kCounter1122868, DecodeStatus::kOk},
      {kCounter1122867, DecodeStatus::kReplayed}, {kCounter1122868, DecodeStatus::kRepeated},
  };
  BTHomeDecryptor keys = decryptor();
  for (const Step& step : steps) {
    FormatReading reading;
    EXPECT_EQ(statusText(decode(step.frame, keys, reading)), statusText(step.status)) << step.frame;
  }
}

TEST(BTHomeDecryptor, ACounterFromTheTopIsNotWrappedAround) {
  // After 4294967295 no higher counter exists: a device that starts again at 0 is refused
  // until its key is set again, as a replay of an old frame would be.
  BTHomeDecryptor keys = decryptor();
  FormatReading reading;
  EXPECT_EQ(decode(kCounterMax, keys, reading), DecodeStatus::kOk);
  EXPECT_EQ(decode(kCounterZero, keys, reading), DecodeStatus::kReplayed);
  keys.setKey(kDevice, {0x23, 0x1d, 0x39, 0xc1, 0xd7, 0xcc, 0x1a, 0xb1, 0xae, 0xe2, 0x24, 0xcd, 0x09, 0x6d, 0xb9, 0x32});
  EXPECT_EQ(decode(kCounterZero, keys, reading), DecodeStatus::kOk);
}

TEST(BTHomeDecryptor, AForgedFrameIsRefusedAndMovesNoCounter) {
  BTHomeDecryptor keys = decryptor();
  FormatReading reading;
  std::string damaged = kCounter1122868;
  damaged[4] = damaged[4] == '0' ? '1' : '0';  // one bit of the ciphertext
  EXPECT_EQ(decode(damaged.c_str(), keys, reading), DecodeStatus::kAuthenticationFailed);
  EXPECT_EQ(reading.fieldCount, 0);
  // The forged frame's counter (1122868) was not taken: the genuine ones still open,
  // and a forged copy of the last one is no repeat.
  EXPECT_EQ(decode(kCounter1122867, keys, reading), DecodeStatus::kOk);
  EXPECT_EQ(decode(kCounter1122868, keys, reading), DecodeStatus::kOk);
  EXPECT_EQ(decode(damaged.c_str(), keys, reading), DecodeStatus::kAuthenticationFailed);
}

TEST(BTHomeDecryptor, AnotherDeviceOrKeyDoesNotOpenIt) {
  BTHomeDecryptor keys = decryptor();
  FormatReading reading;
  EXPECT_EQ(decode(kExample, keys, reading, {0x54, 0x48, 0xE6, 0x8F, 0x80, 0xA6}), DecodeStatus::kEncryptedWithoutKey);
  keys.setKey(kDevice, {});
  EXPECT_EQ(decode(kExample, keys, reading), DecodeStatus::kAuthenticationFailed);
}

TEST(BTHomeDecryptor, KeysFileErrorsNameTheLineNeverTheKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"54:48:E6:8F:80:A5\n", "line 1: not an address and a 32-digit hexadecimal key"},
      {"# ok\n54:48:E6:8F:80:A5 231d39c1d7cc1ab1aee224cd096db9\n", "line 2: not an address and a 32-digit hexadecimal key"},
      {"54-48-E6-8F-80-A5 231d39c1d7cc1ab1aee224cd096db932\n", "line 1: not an address and a 32-digit hexadecimal key"},
      {"54:48:E6:8F:80:A5 231d39c1d7cc1ab1aee224cd096db93g\n", "line 1: not an address and a 32-digit hexadecimal key"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(BTHomeDecryptor::fromText(c.text, error).has_value()) << c.text;
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  const auto keys = BTHomeDecryptor::fromText("  54:48:e6:8f:80:a5\t231D39C1D7CC1AB1AEE224CD096DB932  \r\n", error);
  ASSERT_TRUE(keys.has_value()) << error;
  EXPECT_EQ(keys->deviceCount(), 1U);
}

TEST(BTHomeDecryptor, ReadsAKeysFile) {
  const auto path = std::filesystem::temp_directory_path() / ("ovt-keys-" + std::to_string(::getpid()));
  std::ofstream(path) << kKeysText;
  std::string error;
  auto keys = BTHomeDecryptor::fromFile(path.string(), error);
  std::filesystem::remove(path);
  ASSERT_TRUE(keys.has_value()) << error;
  FormatReading reading;
  EXPECT_EQ(decode(kExample, *keys, reading), DecodeStatus::kOk);
  EXPECT_FALSE(BTHomeDecryptor::fromFile(path.string(), error).has_value());
  EXPECT_EQ(error, "cannot read the keys file " + path.string());
}

}  // namespace
}  // namespace ovt
