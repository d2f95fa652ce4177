#include "platform/location/beacon/ibeacon_frame.h"

#include <gtest/gtest.h>

#include "support/ibeacon_advertisement.h"

namespace ovt::detail {
namespace {

using testing::ibeaconData;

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

}  // namespace
}  // namespace ovt::detail
