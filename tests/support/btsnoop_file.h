#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "orvelant/platform/BleCentral.h"

namespace ovt::testing {

// The HCI event an LE controller sends for `advertisement`: an LE Advertising Report
// (legacy, one report, connectable undirected) whose data holds the manufacturer data
// as a 0xFF structure and the service UUIDs as complete lists of 16-bit (4-digit) and
// 128-bit UUIDs; the address "AA:BB:CC:DD:EE:FF" and the RSSI as given.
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
