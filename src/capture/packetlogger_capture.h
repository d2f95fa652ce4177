// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>

#include "orvelant/capture/Capture.h"

namespace ovt::detail {

// The byte order of a PacketLogger file (the phone OS's .pklg): its records are a
// length, seconds, microseconds, a packet type and the packet, without a file header.
enum class PacketLoggerOrder { BigEndian, LittleEndian };

// The byte order in which `head`, the first bytes of a file, reads as PacketLogger
// records of known packet types; nullopt when it reads as neither.
std::optional<PacketLoggerOrder> packetLoggerOrder(std::span<const std::uint8_t> head);

// The LE advertising reports in the HCI event records of a PacketLogger file read from
// `in` (at its first byte), timed from its first record. A record that cannot be read
// is reported with its byte offset; a truncated last record ends the capture.
std::unique_ptr<CaptureSource> readPacketLogger(std::istream& in, PacketLoggerOrder order,
                                                CaptureProblemHandler problems);

}  // namespace ovt::detail
