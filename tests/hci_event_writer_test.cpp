// SPDX-License-Identifier: Apache-2.0
#include "capture/hci_event_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/hci_event_parser.h"

namespace ovt::detail::hci {
namespace {

using ::testing::ElementsAre;

// What a parser reads back from the events written for `advertisement`.
std::vector<Advertisement> roundTrip(const Advertisement& advertisement, std::size_t* events = nullptr) {
  // The packets go in order through one parser, since an advertisement written in several parts is
  // joined only by the parser that saw the earlier ones. `events` tells the caller how many
  // packets the writer made.
  std::vector<std::vector<std::uint8_t>> packets;
  appendAdvertisingReportEvents(advertisement, packets);
  if (events) *events = packets.size();
  HciEventParser parser;
  std::vector<Advertisement> out;
  for (const auto& packet : packets) {
    auto reports = parser.parse(packet);
    EXPECT_FALSE(reports.fault) << *reports.fault;
    for (auto& a : reports.advertisements) out.push_back(std::move(a));
  }
  return out;
}

TEST(HciEventWriter, WritesReportsThatReadBackTheSame) {
  struct Case {
    const char* name;
    std::size_t dataBytes;  // of manufacturer data
    std::size_t longUuids;  // 128-bit service UUIDs besides FFE0
    bool scanResponse;
    std::size_t events;
  };
  // 22 bytes fit a legacy report; 200 one extended report; 254 and twenty 128-bit
  // UUIDs (in two lists) three parts.
  for (const Case& c : {Case{"legacy", 22, 0, false, 1}, Case{"legacy scan response", 22, 0, true, 1},
                        Case{"extended", 200, 0, false, 1}, Case{"extended in parts", 254, 20, true, 3}}) {
    SCOPED_TRACE(c.name);
    Advertisement sent;
    sent.address = "C0:FF:EE:00:00:01";
    sent.rssi = -77;
    sent.scanResponse = c.scanResponse;
    sent.manufacturerData.emplace();
    // The bytes count upwards, so a part that is lost, repeated or out of place shows up in the
    // comparison.
    for (std::size_t i = 0; i < c.dataBytes; ++i) sent.manufacturerData->push_back(static_cast<std::uint8_t>(i));
    sent.serviceUuids = {"FFE0"};
    sent.serviceUuids.insert(sent.serviceUuids.end(), c.longUuids, "6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
    std::size_t events = 0;
    const auto read = roundTrip(sent, &events);
    EXPECT_EQ(events, c.events);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].address, sent.address);
    EXPECT_EQ(read[0].rssi, sent.rssi);
    EXPECT_EQ(read[0].scanResponse, sent.scanResponse);
    EXPECT_EQ(read[0].manufacturerData, sent.manufacturerData);
    EXPECT_EQ(read[0].serviceUuids, sent.serviceUuids);
  }
}

// Input that HCI can't express is adapted and the advertisement is still sent: an unreadable
// address becomes zeros, -300 is clamped to -127 and the UUID "bad" is left out.
TEST(HciEventWriter, KeepsWhatHciCanCarry) {
  Advertisement sent;
  sent.address = "not an address";
  sent.rssi = -300;
  sent.serviceUuids = {"FFE0", "12345678", "bad", "0000FFE1-0000-1000-8000-00805F9B34FB"};
  const auto read = roundTrip(sent);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].address, "00:00:00:00:00:00");
  EXPECT_EQ(read[0].rssi, -127);
  EXPECT_FALSE(read[0].manufacturerData);
  // By width: 16-bit, then 32-bit, then 128-bit lists.
  EXPECT_THAT(read[0].serviceUuids, ElementsAre("FFE0", "FFE1", "12345678"));
}

}  // namespace
}  // namespace ovt::detail::hci
