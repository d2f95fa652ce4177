#include "orvelant/IBeaconFrame.h"

#include <gtest/gtest.h>

#include "support/ibeacon_advertisement.h"

namespace ovt {
namespace {

using testing::ibeaconData;
using Bytes = std::vector<std::uint8_t>;

const Uuid kUuid = *Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");

TEST(IBeaconFrame, FieldsAndWhatIsNoFrame) {
  const auto data = ibeaconData(kUuid, 0x1234, 0xFFEE);
  auto frame = parseIBeaconFrame(data);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->proximityUUID, kUuid);
  EXPECT_EQ(frame->major, 0x1234);
  EXPECT_EQ(frame->minor, 0xFFEE);
  EXPECT_EQ(frame->measuredPower, -59);

  const std::size_t headerBytes[] = {0, 1, 2, 3};  // company (two bytes), type, length
  for (std::size_t at : headerBytes) {
    auto bad = data;
    bad[at] ^= 0x01;
    EXPECT_FALSE(parseIBeaconFrame(bad)) << "byte " << at;
  }
  auto shorter = data;
  shorter.pop_back();
  EXPECT_FALSE(parseIBeaconFrame(shorter));
  // Beacons that send a byte more (a battery level after the measured power) are
  // still iBeacons: the first 25 bytes decide.
  auto longer = data;
  longer.push_back(0x64);
  auto withBattery = parseIBeaconFrame(longer);
  ASSERT_TRUE(withBattery);
  EXPECT_EQ(withBattery->minor, 0xFFEE);
  EXPECT_EQ(withBattery->measuredPower, -59);
  longer[2] = 0x03;
  EXPECT_FALSE(parseIBeaconFrame(longer));
}

// The layout of Apple's iBeacon frame, byte by byte: header, UUID, major and minor
// big-endian, measured power.
TEST(IBeaconFrame, EncodesAsBeaconsSendIt) {
  const Bytes expected{0x4C, 0x00, 0x02, 0x15, 0xE2, 0xC5, 0x6D, 0xB5, 0xDF, 0xFB, 0x48, 0xD2, 0xB0,
                       0x60, 0xD0, 0xF5, 0xA7, 0x10, 0x96, 0xE0, 0x12, 0x34, 0xFF, 0xEE, 0xC5};
  std::array<std::uint8_t, kIBeaconFrameSize> out;
  out.fill(0x5A);  // every byte must be written
  encodeIBeaconFrame({kUuid, 0x1234, 0xFFEE, -59}, out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
}

}  // namespace
}  // namespace ovt
