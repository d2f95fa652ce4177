// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "orvelant/capture/Capture.h"

namespace ovt::detail {

// Whether `head`, the first bytes of a file, opens a pcap or a pcapng file.
bool isPcap(std::span<const std::uint8_t> head);

// The LE advertisements of a pcap or pcapng file (read through libpcap), timed from
// its first packet: HCI events of link types 201 (H4 with a direction header) and
// 187 (H4), advertising channel PDUs of link types 256 (LE link layer with its
// pseudo-header) and 272 (nRF Sniffer). A packet that cannot be read is reported with
// its byte offset and skipped; a truncated last packet ends the capture. Throws
// std::runtime_error, naming `path`, for a file libpcap refuses or another link type.
std::unique_ptr<CaptureSource> readPcap(const std::filesystem::path& path, CaptureProblemHandler problems);
// The same from an open file, which the source takes over (and closes, also when it
// throws); `name` names it in errors.
std::unique_ptr<CaptureSource> readPcap(std::FILE* file, const std::string& name, CaptureProblemHandler problems);

}  // namespace ovt::detail
