// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "orvelant/platform/BleCentral.h"

namespace ovt::testing {

// The advertising data of `advertisement`: the service UUIDs as complete lists of
// 16-bit (4-digit) and 128-bit UUIDs, then the manufacturer data as a 0xFF structure.
std::vector<std::uint8_t> advertisingData(const Advertisement& advertisement);

// A device address as HCI and the link layer send it (least significant byte first);
// "AA:BB:CC:DD:EE:FF" for an empty text.
std::vector<std::uint8_t> addressBytes(const std::string& text);

// The HCI event an LE controller sends for `advertisement`: an LE Advertising Report
// (legacy, one report, connectable undirected or a scan response) holding its
// advertising data, its address (empty: "AA:BB:CC:DD:EE:FF") and its RSSI.
std::vector<std::uint8_t> leAdvertisingReportEvent(const Advertisement& advertisement);

// Builds a btsnoop file (version 1) in memory, record by record.
class BtsnoopFile {
 public:
  static constexpr std::uint32_t kH4 = 1002;
  static constexpr std::uint32_t kMonitor = 2001;

  explicit BtsnoopFile(std::uint32_t datalink);

  // An HCI event received `t` seconds after the file's start, framed for the datalink.
  void addEvent(double t, std::span<const std::uint8_t> event);
  // The same with the record's own timestamp: microseconds since the start of year 0.
  void addStampedEvent(std::uint64_t stamp, std::span<const std::uint8_t> event);
  // A record holding `data` as it stands, with the given packet flags.
  void addRecord(double t, std::uint32_t flags, std::span<const std::uint8_t> data);
  // The timestamp of `t` seconds after the file's start.
  static std::uint64_t stampAt(double t);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  void write(const std::filesystem::path& path) const;

 private:
  void addStampedRecord(std::uint64_t stamp, std::uint32_t flags, std::span<const std::uint8_t> data);

  std::uint32_t datalink_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace ovt::testing
