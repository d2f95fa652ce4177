// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/export.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvelant/platform/BleCentral.h"

namespace ovt::detail::hci {

// HCI event codes and LE subevents that carry advertising reports.
inline constexpr std::uint8_t kLeMetaEvent = 0x3E;
inline constexpr std::uint8_t kLeAdvertisingReport = 0x02;
inline constexpr std::uint8_t kLeExtendedAdvertisingReport = 0x0D;

// One AD structure of advertising data: its type and its bytes (length and type
// bytes left out). `data` points into the buffer that was walked.
struct AdStructure {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> data;
};

struct AdStructures {
  // In order; on a fault, those before it.
  std::vector<AdStructure> structures;
  // What was wrong, when the data is malformed.
  std::optional<std::string> fault;
};

// Splits advertising data into its AD structures. A zero length byte ends the
// significant part early (the rest is padding, as controllers send it); a
// structure that runs past the end is a fault. Never reads outside `data`.
OVT_EXPORT AdStructures walkAdStructures(std::span<const std::uint8_t> data);

// Fills `advertisement` from advertising data as the phone OS would: the first
// manufacturer-specific structure (0xFF) as it stands, company identifier first in
// little-endian order; the service UUIDs of types 0x02-0x07 in serviceUuidString()
// form, in the order advertised. Returns the fault when the data is malformed;
// `advertisement` then holds what came before it.
OVT_EXPORT std::optional<std::string> decodeAdvertisingData(std::span<const std::uint8_t> data, Advertisement& advertisement);

struct LeAdvertisingReports {
  // One per well-formed report, in the order of the event.
  std::vector<Advertisement> advertisements;
  // What was wrong, when the event or one of its reports is malformed.
  std::optional<std::string> fault;
};

// Decodes the HCI event packets of one controller in the order it sent them: event
// code, parameter length, parameters (no H4 packet type byte). LE advertising
// reports, legacy (0x3E/0x02) and extended (0x3E/0x0D), become advertisements with
// their address ("AA:BB:CC:DD:EE:FF"), RSSI (0 where the controller sends 127, "not
// available") and whether they are scan responses; every report of an event counts.
// An extended report split over several events ("incomplete, more data to come") is
// held until its last part and given whole (what it holds up to the cut when the
// controller truncated it). Every other event gives none and no fault. A report with
// malformed advertising data is left out and reported as a fault, the others still
// count; a report that runs past the end of the packet ends the decoding. Never
// throws, never reads outside `packet`. One thread at a time.
class OVT_EXPORT HciEventParser {
 public:
  LeAdvertisingReports parse(std::span<const std::uint8_t> packet);

  // The parts so far of a split report, by address type, address and advertising set.
  struct Partial {
    using Key = std::array<std::uint8_t, 8>;
    Key key;
    std::vector<std::uint8_t> data;
  };

 private:
  std::vector<Partial> partials_;  // a few at most
  std::vector<std::uint8_t> joined_;
};

// One event decoded on its own, by a parser of its own (no earlier parts).
OVT_EXPORT LeAdvertisingReports parseHciEvent(std::span<const std::uint8_t> packet);

// The text form of a device address given as HCI sends it (least significant byte first).
OVT_EXPORT std::string addressText(std::span<const std::uint8_t, 6> address);

}  // namespace ovt::detail::hci
