// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "orvelant/capture/Capture.h"

namespace ovt::detail {

// The first eight bytes of every btsnoop file.
inline constexpr std::string_view kBtsnoopMagic{"btsnoop\0", 8};

// Datalink types read: HCI over UART (each packet led by its H4 type byte) and the
// Linux monitor format of btmon (the packet type in the record's flags).
inline constexpr std::uint32_t kBtsnoopDatalinkH4 = 1002;
inline constexpr std::uint32_t kBtsnoopDatalinkMonitor = 2001;

// The LE advertising reports of a btsnoop file read from `in` (at its first byte),
// timed from the file's first record, then an End event at the time of its last
// record. A record that cannot be read, or whose time is out of range, is reported with
// its byte offset and skipped; a truncated last record ends the capture. Throws
// std::runtime_error (naming `name`) for a header that is not btsnoop version 1 or a
// datalink type other than the two above.
std::unique_ptr<CaptureSource> readBtsnoop(std::istream& in, const std::string& name, CaptureProblemHandler problems);

}  // namespace ovt::detail
