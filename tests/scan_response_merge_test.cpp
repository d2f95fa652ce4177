// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/scan_response_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvelant/capture/Capture.h"
#include "capture/hci_event_parser.h"
#include "support/btsnoop_file.h"

namespace ovt::detail::hci {
namespace {

using ::testing::ElementsAre;

// Runs advertisements and scan responses through ScanResponseMerge and checks which fields each
// returned report carries. Reports with an address are first encoded as an HCI event and parsed
// back, so the merge sees what the parser yields. The time is passed to each merge call in
// seconds, so expiry is tested without waiting. Each test builds its own merge, because what one
// call leaves behind decides what later calls return.
const std::vector<std::uint8_t> kPayload = *parseHexBytes("2909D711C5640000001A2B3C4D5EFF38001003E801020A");

// The one advertisement of an HCI event, as the parser reads it from its bytes.
Advertisement heard(const Advertisement& sent) {
  auto reports = parseHciEvent(testing::leAdvertisingReportEvent(sent));
  EXPECT_EQ(reports.advertisements.size(), 1u);
  // The size check above does not stop the test, so at() is what catches an empty list, by
  // throwing.
  return reports.advertisements.at(0);
}

Advertisement advertisement(const std::string& address, std::optional<std::vector<std::uint8_t>> data,
                            std::vector<std::string> uuids, bool scanResponse) {
  Advertisement a;
  a.address = address;
  a.manufacturerData = std::move(data);
  a.serviceUuids = std::move(uuids);
  a.scanResponse = scanResponse;
  // The two kinds differ by 1 in rssi, so a merged report shows whose value it kept.
  a.rssi = scanResponse ? -71 : -70;
  return heard(a);
}

TEST(ScanResponseMerge, EachReportCarriesTheFieldsOfTheOtherKind) {
  ScanResponseMerge merge;
  const auto adv = advertisement("C0:FF:EE:00:00:01", kPayload, {}, false);
  const auto rsp = advertisement("C0:FF:EE:00:00:01", std::nullopt, {"FFE0", "FFE1"}, true);

  // Nothing to merge with yet: the report as it came.
  const Advertisement& first = merge.merge(adv, 0);
  // Comparing addresses proves that the caller's own object came back, not an equal copy.
  EXPECT_EQ(&first, &adv);

  const Advertisement merged = merge.merge(rsp, 0.1);
  EXPECT_TRUE(merged.scanResponse);
  EXPECT_EQ(merged.manufacturerData, kPayload);
  EXPECT_THAT(merged.serviceUuids, ElementsAre("FFE0", "FFE1"));
  EXPECT_EQ(merged.rssi, -71);

  // This advertisement has no UUIDs of its own; those expected below come from the response heard
  // at 0.1.
  const Advertisement again = merge.merge(adv, 1.0);
  EXPECT_FALSE(again.scanResponse);
  EXPECT_EQ(again.manufacturerData, kPayload);
  EXPECT_THAT(again.serviceUuids, ElementsAre("FFE0", "FFE1"));
  EXPECT_EQ(again.rssi, -70);

  // Another device's reports are its own.
  const auto stranger = advertisement("C0:FF:EE:00:00:02", std::nullopt, {}, false);
  const Advertisement alone = merge.merge(stranger, 1.0);
  EXPECT_FALSE(alone.manufacturerData);
  EXPECT_TRUE(alone.serviceUuids.empty());
}

TEST(ScanResponseMerge, ReportsKeepTheirOwnFieldsFirst) {
  ScanResponseMerge merge;
  const std::vector<std::uint8_t> other{0x4C, 0x00, 0x01};
  merge.merge(advertisement("C0:FF:EE:00:00:01", kPayload, {"FFE1"}, false), 0);
  // Its own FFE0 precedes the earlier FFE1, and its own manufacturer data replaces kPayload
  // instead of being joined to it.
  const Advertisement merged = merge.merge(advertisement("C0:FF:EE:00:00:01", other, {"FFE0"}, true), 0);
  EXPECT_EQ(merged.manufacturerData, other);
  EXPECT_THAT(merged.serviceUuids, ElementsAre("FFE0", "FFE1"));
}

TEST(ScanResponseMerge, AnUnheardKindIsForgottenAfterTheHoldTime) {
  ScanResponseMerge merge;
  merge.merge(advertisement("C0:FF:EE:00:00:01", std::nullopt, {"FFE0"}, true), 10);
  const auto adv = advertisement("C0:FF:EE:00:00:01", kPayload, {}, false);
  // The limit is inclusive: a response heard at 10 still counts at exactly 10 + kHoldSeconds, but
  // not a millisecond later. Merging the advertisement here does not renew the response's time.
  EXPECT_THAT(merge.merge(adv, 10 + ScanResponseMerge::kHoldSeconds).serviceUuids, ElementsAre("FFE0"));
  EXPECT_TRUE(merge.merge(adv, 10.001 + ScanResponseMerge::kHoldSeconds).serviceUuids.empty());

  // An address heard of by neither kind for the hold time starts afresh.
  merge.merge(advertisement("C0:FF:EE:00:00:03", std::nullopt, {"FFE0"}, true), 100);
  const auto late = advertisement("C0:FF:EE:00:00:03", kPayload, {}, false);
  EXPECT_TRUE(merge.merge(late, 200).serviceUuids.empty());
}

TEST(ScanResponseMerge, ReportsWithoutAnAddressPassAsTheyAre) {
  ScanResponseMerge merge;
  Advertisement rsp;
  rsp.serviceUuids = {"FFE0"};
  rsp.scanResponse = true;
  merge.merge(rsp, 0);
  Advertisement adv;
  adv.manufacturerData = kPayload;
  // Both reports have an empty address and the same time, yet nothing is shared; otherwise
  // unrelated devices without an address would mix their fields.
  EXPECT_EQ(&merge.merge(adv, 0), &adv);
}

}  // namespace
}  // namespace ovt::detail::hci
