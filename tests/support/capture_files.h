// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <vector>

#include "orvelant/platform/BleCentral.h"
#include "orvelant/capture/Capture.h"

namespace ovt::testing {

// The advertising channel PDU a device sends for `advertisement`, from its access
// address to its CRC (left zero): ADV_IND, or SCAN_RSP for a scan response.
std::vector<std::uint8_t> advertisingPdu(const Advertisement& advertisement);
// The same advertisement as extended advertising: the ADV_EXT_IND on a primary
// channel (advertiser address, set 1 and an auxiliary pointer) and its AUX_ADV_IND
// (the data, without the address).
std::vector<std::uint8_t> advExtIndPdu(const Advertisement& advertisement);
std::vector<std::uint8_t> auxAdvIndPdu(const Advertisement& advertisement);

// Frames of the pcap link types ovt reads.
std::vector<std::uint8_t> h4Frame(std::span<const std::uint8_t> event);          // 187
std::vector<std::uint8_t> h4WithPhdrFrame(std::span<const std::uint8_t> event);  // 201, received
// 256, with the signal power when `rssi` is not 127.
// Writes the CRC of an advertising packet (access address, PDU, CRC) over its last 3 bytes,
// after a test has changed the PDU.
void sealCrc(std::vector<std::uint8_t>& packet);
std::vector<std::uint8_t> leLinkLayerFrame(std::span<const std::uint8_t> pdu, long rssi, std::uint8_t channel = 37);
// 272, in the nRF Sniffer's protocol version 2 or 3.
std::vector<std::uint8_t> nordicBleFrame(std::span<const std::uint8_t> pdu, long rssi, int version,
                                         std::uint8_t channel = 37);

// Builds a pcap file (microsecond times, little-endian) in memory, frame by frame.
class PcapFile {
 public:
  explicit PcapFile(std::uint32_t linkType);
  // A frame captured `t` seconds after the file's start.
  void addFrame(double t, std::span<const std::uint8_t> frame);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  void write(const std::filesystem::path& path) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Builds a PacketLogger file in memory, record by record, in either byte order.
class PacketLoggerFile {
 public:
  static constexpr std::uint8_t kCommand = 0x00;
  static constexpr std::uint8_t kEvent = 0x01;

  explicit PacketLoggerFile(bool bigEndian = true) : bigEndian_(bigEndian) {}
  void addRecord(double t, std::uint8_t type, std::span<const std::uint8_t> packet);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  void write(const std::filesystem::path& path) const;

 private:
  bool bigEndian_;
  std::vector<std::uint8_t> bytes_;
};

// A capture format ovt reads besides JSON lines and btsnoop, and how to write capture
// events into a file of it: every advertisement at its time, after a record that is no
// advertisement at time 0 (so that times count from 0, as in writeBtsnoopCapture).
struct CaptureFormat {
  const char* name;
  void (*write)(const std::vector<CaptureEvent>& events, const std::filesystem::path& path);
};

// pcap (link types 201, 187, 256, also extended, 272 in versions 2 and 3), pcapng
// (through editcap), PacketLogger in both byte orders.
const std::vector<CaptureFormat>& packetCaptureFormats();
// The same as a btsnoop file (H4).
void writeBtsnoopCapture(const std::vector<CaptureEvent>& events, const std::filesystem::path& path);

void PrintTo(const CaptureFormat& format, std::ostream* out);

}  // namespace ovt::testing
