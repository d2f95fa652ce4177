// SPDX-License-Identifier: Apache-2.0
// The readers of pcap, pcapng, nRF Sniffer and PacketLogger files, against the btsnoop
// reader on the same advertisements and against tshark on the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "orvelant/capture/Capture.h"
#include "support/btsnoop_file.h"
#include "capture/link_layer_pdu.h"
#include "support/capture_files.h"
#include "support/test_platform.h"

namespace ovt::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Read {
  std::vector<CaptureEvent> events;  // the advertisements
  std::optional<double> end;         // the time of the End event that follows them
  std::vector<std::string> problems;
};

Read readFile(const std::filesystem::path& path) {
  Read read;
  auto source = openCapture(path, [&](const std::string& message) { read.problems.push_back(message); });
  CaptureEvent event;
  while (source->next(event)) {
    EXPECT_FALSE(read.end) << "an event after the End event";
    if (event.kind == CaptureEvent::Kind::End) {
      read.end = event.t;
    } else {
      read.events.push_back(event);
    }
  }
  return read;
}

std::vector<std::uint8_t> bytes(std::string_view hex) { return *parseHexBytes(hex); }

// What the captures hold: a sensor, a device with a 128-bit UUID and no signal
// measured, and the sensor's scan response.
std::vector<Advertisement> heard() {
  Advertisement sensor;
  sensor.manufacturerData = bytes("2909D711C5640000001A2B3C4D5EFF38001003E801020A");
  sensor.serviceUuids = {"FFE0"};
  sensor.rssi = -61;
  sensor.address = "C0:FF:EE:00:00:01";
  Advertisement other;
  other.serviceUuids = {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E"};
  other.rssi = -90;
  other.address = "C0:FF:EE:00:00:02";
  Advertisement response;
  response.serviceUuids = {"FFE1"};
  response.rssi = -62;
  response.address = sensor.address;
  response.scanResponse = true;
  return {sensor, other, response};
}

constexpr double kTimes[] = {0.5, 1.25, 1.2505};

std::vector<CaptureEvent> heardEvents() {
  std::vector<CaptureEvent> events;
  const auto ads = heard();
  for (std::size_t i = 0; i < ads.size(); ++i) {
    CaptureEvent event;
    event.t = kTimes[i];
    event.advertisement = ads[i];
    events.push_back(event);
  }
  return events;
}

// A data channel PDU: no advertisement.
std::vector<std::uint8_t> dataPdu() { return {0x11, 0x22, 0x33, 0x44, 0x01, 0x00, 0, 0, 0}; }

class PacketCaptureFormat : public ::testing::TestWithParam<CaptureFormat> {
 protected:
  TempDir dir;
};

TEST_P(PacketCaptureFormat, GivesWhatTheBtsnoopFileOfTheSameReportsGives) {
  writeBtsnoopCapture(heardEvents(), dir.path() / "capture.btsnoop");
  const Read expected = readFile(dir.path() / "capture.btsnoop");
  ASSERT_EQ(expected.events.size(), 3u);

  const auto path = dir.path() / "capture.bin";
  GetParam().write(heardEvents(), path);
  const Read read = readFile(path);
  EXPECT_THAT(read.problems, ElementsAre());
  ASSERT_EQ(read.events.size(), expected.events.size());
  for (std::size_t i = 0; i < read.events.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = read.events[i];
    const auto& want = expected.events[i];
    EXPECT_NEAR(got.t, want.t, 1e-9);
    EXPECT_EQ(got.advertisement.address, want.advertisement.address);
    EXPECT_EQ(got.advertisement.manufacturerData, want.advertisement.manufacturerData);
    EXPECT_EQ(got.advertisement.serviceUuids, want.advertisement.serviceUuids);
    EXPECT_EQ(got.advertisement.rssi, want.advertisement.rssi);
    EXPECT_EQ(got.advertisement.scanResponse, want.advertisement.scanResponse);
  }
  ASSERT_TRUE(read.end);
  EXPECT_NEAR(*read.end, *expected.end, 1e-9);
}

// The advertiser addresses tshark finds in packets with advertising data, in file
// order; an AUX_ADV_IND without one gets that of the ADV_EXT_IND before it.
std::vector<std::string> tsharkAddresses(const std::filesystem::path& path) {
  const std::string command = fmt::format(
      "tshark -r '{}' -T fields -E separator='|' -e frame.protocols -e bthci_evt.bd_addr "
      "-e btle.advertising_address 2>/dev/null",
      path.string());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::vector<std::string> out;
  std::string last;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) {
    std::string line(buffer);
    line.pop_back();
    for (auto& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto bar = line.find('|');
    const auto second = line.find('|', bar + 1);
    const std::string address = line.substr(bar + 1, second - bar - 1) + line.substr(second + 1);
    if (!address.empty()) last = address;
    if (line.substr(0, bar).find("BTCOMMON") != std::string::npos) out.push_back(last);
  }
  return out;
}

TEST_P(PacketCaptureFormat, TsharkFindsTheSameAdvertisers) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const auto path = dir.path() / "capture.bin";
  GetParam().write(heardEvents(), path);
  std::vector<std::string> ours;
  for (const auto& event : readFile(path).events) ours.push_back(event.advertisement.address);
  EXPECT_EQ(tsharkAddresses(path), ours);
}

TEST_P(PacketCaptureFormat, ReportsATruncatedLastRecordAndKeepsTheRest) {
  const auto path = dir.path() / "capture.bin";
  GetParam().write(heardEvents(), path);
  std::vector<char> content(std::filesystem::file_size(path));
  std::ifstream(path, std::ios::binary).read(content.data(), static_cast<std::streamsize>(content.size()));
  const bool pcapng = std::string_view(GetParam().name).starts_with("Pcapng");
  content.resize(content.size() - (pcapng ? 40 : 3));  // into the last packet (pcapng: its block)
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));

  const Read read = readFile(path);
  EXPECT_EQ(read.events.size(), 2u);
  ASSERT_EQ(read.problems.size(), 1u);
  EXPECT_THAT(read.problems[0], ::testing::MatchesRegex("offset [0-9]+: .*(truncated|cut short).*"));
}

INSTANTIATE_TEST_SUITE_P(Formats, PacketCaptureFormat, ::testing::ValuesIn(packetCaptureFormats()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkLayerCapture, TakesAdvertisementsOnlyAndAnUnmeasuredSignalAsZero) {
  TempDir dir;
  Advertisement sensor = heard()[0];
  auto directed = advertisingPdu(sensor);
  directed[4] = 0x01;  // ADV_DIRECT_IND
  auto request = advertisingPdu(sensor);
  request[4] = 0x03;  // SCAN_REQ
  auto nonconnectable = advertisingPdu(sensor);
  nonconnectable[4] = 0x02;  // ADV_NONCONN_IND
  auto scannable = advertisingPdu(sensor);
  scannable[4] = 0x46;  // ADV_SCAN_IND, random address
  auto cut = advertisingPdu(sensor);
  cut[5] = 60;  // claims more than the packet holds
  for (auto* packet : {&directed, &request, &nonconnectable, &scannable}) sealCrc(*packet);

  PcapFile file(256);
  for (const auto& pdu : {directed, request, dataPdu(), nonconnectable, scannable}) file.addFrame(0, leLinkLayerFrame(pdu, 127));
  file.addFrame(1, leLinkLayerFrame(cut, -40));
  file.write(dir.path() / "ll.pcap");

  const Read read = readFile(dir.path() / "ll.pcap");
  ASSERT_EQ(read.events.size(), 2u);
  for (const auto& event : read.events) {
    EXPECT_EQ(event.advertisement.address, sensor.address);
    EXPECT_EQ(event.advertisement.manufacturerData, sensor.manufacturerData);
    EXPECT_EQ(event.advertisement.rssi, 0);
  }
  ASSERT_EQ(read.problems.size(), 1u);
  EXPECT_THAT(read.problems[0], HasSubstr("advertising PDU claims 60 bytes"));
}

TEST(LinkLayerCapture, AnAuxiliaryPduTakesItsAddressOnceAndChainsAreLeftOut) {
  TempDir dir;
  const Advertisement sensor = heard()[0];
  PcapFile file(256);
  file.addFrame(0, leLinkLayerFrame(advExtIndPdu(sensor), -50, 37));
  file.addFrame(0, leLinkLayerFrame(auxAdvIndPdu(sensor), -50, 5));
  file.addFrame(0, leLinkLayerFrame(auxAdvIndPdu(sensor), -50, 9));   // a chain: more of the same set
  file.addFrame(1, leLinkLayerFrame(auxAdvIndPdu(sensor), -50, 5));   // without its ADV_EXT_IND
  file.write(dir.path() / "extended.pcap");
  const Read read = readFile(dir.path() / "extended.pcap");
  EXPECT_THAT(read.problems, ElementsAre());
  ASSERT_EQ(read.events.size(), 1u);
  EXPECT_EQ(read.events[0].advertisement.address, sensor.address);
  EXPECT_EQ(read.events[0].advertisement.manufacturerData, sensor.manufacturerData);
}

TEST(PcapCapture, NamesTheOffsetOfABadRecord) {
  TempDir dir;
  const auto event = leAdvertisingReportEvent(heard()[0]);
  PcapFile file(187);
  file.addFrame(0, h4Frame(event));
  const std::size_t second = file.bytes().size();
  file.addFrame(1, std::vector<std::uint8_t>{0x04, 0x3E, 0x01});  // an event cut short
  const std::size_t third = file.bytes().size();
  file.addFrame(2, h4Frame(event));
  auto bytes = file.bytes();
  bytes.resize(bytes.size() - 1);
  std::ofstream(dir.path() / "h4.pcap", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const Read read = readFile(dir.path() / "h4.pcap");
  EXPECT_EQ(read.events.size(), 1u);
  ASSERT_EQ(read.problems.size(), 2u);
  EXPECT_THAT(read.problems[0], ::testing::StartsWith("offset " + std::to_string(second) + ": "));
  EXPECT_THAT(read.problems[1], ::testing::StartsWith("offset " + std::to_string(third) + ": "));
}

TEST(LinkLayerCapture, Crc24OfAnAdvertisingPdu) {
  // ADV_NONCONN_IND from 1A:FD:16:4E:87:07 with flags and the start of a BTHome service
  // data; tshark's link-layer dissector takes fd d3 49 for its CRC and flags any other.
  const std::uint8_t pdu[] = {0x02, 0x12, 0x07, 0x87, 0x4E, 0x16, 0xFD, 0x1A, 0x02, 0x01, 0x06, 0x08,
                              0x16, 0xD2, 0xFC, 0x40, 0x02, 0xCA, 0x09, 0x03};
  EXPECT_EQ(detail::leCrc24(pdu, detail::kAdvertisingCrcInit), 0x49D3FDu);
}

// A sniffer that does not check CRCs hands on damaged packets: their own CRC decides.
TEST(LinkLayerCapture, PacketsTheSnifferDidNotCheckAreCheckedByTheirCrc) {
  TempDir dir;
  const Advertisement sensor = heard()[0];
  const auto good = leLinkLayerFrame(advertisingPdu(sensor), -50);  // "CRC checked" not set
  PcapFile ll(256);
  ll.addFrame(0, good);
  for (const std::size_t byte : {std::size_t{16}, good.size() - 2}) {  // a bit of the address, a bit of the CRC
    auto flipped = good;
    flipped[byte] ^= 0x04;
    ll.addFrame(1, flipped);
  }
  ll.write(dir.path() / "unchecked.pcap");
  const Read read = readFile(dir.path() / "unchecked.pcap");
  EXPECT_THAT(read.problems, ElementsAre());
  ASSERT_EQ(read.events.size(), 1u);
  EXPECT_EQ(read.events[0].advertisement.address, sensor.address);

  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string command = fmt::format(
      "tshark -r '{}' -Y 'btle.crc.incorrect' -T fields -e frame.number 2>/dev/null", (dir.path() / "unchecked.pcap").string());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string flagged;
  char buffer[64];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) flagged += buffer;
  EXPECT_EQ(flagged, "2\n3\n");  // tshark agrees: the first is sound, the flipped two are not
}

TEST(LinkLayerCapture, PacketsReceivedWithABadCrcAreLeftOut) {
  TempDir dir;
  const Advertisement sensor = heard()[0];
  const auto pdu = advertisingPdu(sensor);
  auto checked = [&](bool valid) {
    auto frame = leLinkLayerFrame(pdu, -50);
    frame[9] |= valid ? 0x0C : 0x04;  // CRC checked, and valid or not
    return frame;
  };
  auto nordic = nordicBleFrame(pdu, -50, 3);
  auto damaged = nordic;
  damaged[8] &= ~0x01;  // CRC not ok
  PcapFile ll(256);
  ll.addFrame(0, checked(false));
  ll.addFrame(1, checked(true));
  ll.write(dir.path() / "ll.pcap");
  PcapFile sniffer(272);
  sniffer.addFrame(0, damaged);
  sniffer.addFrame(1, nordic);
  sniffer.write(dir.path() / "nordic.pcap");
  for (const char* name : {"ll.pcap", "nordic.pcap"}) {
    SCOPED_TRACE(name);
    const Read read = readFile(dir.path() / name);
    EXPECT_THAT(read.problems, ElementsAre());
    ASSERT_EQ(read.events.size(), 1u);
    EXPECT_EQ(read.events[0].t, 1);
  }
}

TEST(OpenCapture, NamesWhatItFoundInAFileThatIsNoCapture) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"empty", "", "found an empty file"},
      {"blank", "\n  \n", "found only blank lines"},
      {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00", 6), "found gzip-compressed data"},
      {"text", "t,type,rssi\n0,adv,-60\n", "found text whose first line is not a JSON object (\"t,type,rssi\")"},
      {"UTF-8 text", "température;rssi\n", "found text whose first line is not a JSON object (\"température;rssi\")"},
      // No control character and no line break, but no text: an escape sequence is never quoted.
      {"bytes above 0x20", std::string("\x9b\x33\x31\x6d\xff\x41\x42\x43", 8),
       "found unknown binary data starting with 9B 33 31 6D FF 41 42 43"},
      {"array", "[{\"t\": 0}]\n", "not a JSON object"},
      {"binary", std::string("\x00\x01\x02\x03\xff\xfe\x00\x00", 8), "found unknown binary data starting with 00 01 02 03 FF FE 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    try {
      openCapture(path, {});
      ADD_FAILURE() << "taken as a capture";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(path.string() + ": not a capture: "));
      EXPECT_THAT(e.what(), HasSubstr(c.found));
    }
  }

  PcapFile ethernet(1);
  ethernet.addFrame(0, std::vector<std::uint8_t>(14));
  ethernet.write(dir.path() / "ethernet.pcap");
  try {
    openCapture(dir.path() / "ethernet.pcap", {});
    ADD_FAILURE() << "Ethernet taken";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("link type 1 (EN10MB)"));
  }
}

}  // namespace
}  // namespace ovt::testing
