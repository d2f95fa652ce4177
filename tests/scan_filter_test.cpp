// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/service_filter.h"

#include <gtest/gtest.h>

namespace ovt::detail::bluez {
namespace {

using Texts = std::vector<std::string>;

// nullopt stays nullopt, meaning no filter. The full form of a 16-bit UUID is cut to its four
// digits, and the order is kept.
TEST(ScanFilter, FilterEntriesTakeThePhoneTextFormAndDropNonUuids) {
  EXPECT_EQ(makeServiceFilter(std::nullopt), std::nullopt);
  EXPECT_EQ(makeServiceFilter(Texts{"ffe0", "0000FFE1-0000-1000-8000-00805f9b34fb", "not a uuid",
                                    "e2c56db5-dffb-48d2-b060-d0f5a71096e0"}),
            (Texts{"FFE0", "FFE1", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"}));
}

// nullopt lets everything through, whereas an empty list lets nothing through.
TEST(ScanFilter, AnAdvertisementPassesWhenOneOfItsServicesIsListed) {
  Advertisement ad;
  ad.serviceUuids = {"180F", "FFE0"};
  EXPECT_TRUE(passes(ad, std::nullopt));
  EXPECT_TRUE(passes(ad, Texts{"FFE0"}));
  EXPECT_FALSE(passes(ad, Texts{"FFE1"}));
  EXPECT_FALSE(passes(ad, Texts{}));
  EXPECT_FALSE(passes(Advertisement{}, Texts{"FFE0"}));
}

// One unfiltered scan needs every advertisement, so it lifts the shared filter; otherwise the
// lists are merged, with "FFE0" kept once.
TEST(ScanFilter, SharedDiscoveryFiltersByUuidOnlyWhenEveryScanDoes) {
  EXPECT_EQ(combinedFilter({Texts{"FFE0"}, Texts{"FFE1", "FFE0"}}), (Texts{"FFE0", "FFE1"}));
  EXPECT_EQ(combinedFilter({Texts{"FFE0"}, std::nullopt}), std::nullopt);
}

// Four digits are padded to eight with zeros on the left, eight are used as they are, and both get
// the same ending.
TEST(ScanFilter, BluezTakesFullLowerCaseUuids) {
  EXPECT_EQ(bluezUuidText("FFE0"), "0000ffe0-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(bluezUuidText("12345678"), "12345678-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(bluezUuidText("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"), "e2c56db5-dffb-48d2-b060-d0f5a71096e0");
}

}  // namespace
}  // namespace ovt::detail::bluez
