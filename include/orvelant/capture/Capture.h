// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/export.h"
#include "orvelant/platform/BleCentral.h"

namespace ovt {

/// The latest time a capture event can have, in seconds from the start of the capture
/// (about 31 years): the readers report a line or record with a later time as bad and
/// skip it, and a replay ends at an event past it.
inline constexpr double kLatestCaptureTime = 1e9;

/// One event of a capture: an advertisement heard, the adapter's power switched, or
/// the end of the capture (its last record of any kind, or the end a file states),
/// which a replay runs to.
struct CaptureEvent {
  enum class Kind { Advertisement, Power, End };

  /// Seconds from the start of the capture, from 0 to kLatestCaptureTime.
  double t = 0;
  Kind kind = Kind::Advertisement;
  /// Kind::Advertisement: what was heard.
  Advertisement advertisement;
  /// Kind::Power: whether the adapter is powered on from now.
  bool poweredOn = true;
};

/// Receives one message per line or record of a capture that cannot be read and is
/// skipped; the message names the line number ("line 7: ...") or the byte offset
/// ("offset 1024: ...").
using CaptureProblemHandler = std::function<void(const std::string& message)>;

/// A capture read event by event, in file order.
class OVT_EXPORT CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  /// Replaces `event` with the next event, reusing its storage; false at the end.
  /// Malformed input is reported to the problem handler and skipped. One thread at a time.
  virtual bool next(CaptureEvent& event) = 0;
};

/// Opens a capture file for reading. The format is told by the file's first bytes: a
/// btsnoop file (as `btmon -w` and phones' HCI snoop logs write them: datalink 1002,
/// H4, or 2001, the monitor format) starts with "btsnoop\0" and gives the LE
/// advertising reports it holds, timed from its first record (a record stamped before
/// year 0 or more than kLatestCaptureTime after that is bad); anything else is read as
/// JSON lines:
///   {"t": 0.0, "type": "adv", "mfg": "HEX", "uuids": ["FFE0"], "rssi": -60, "addr": "..."}
///   {"t": 3.5, "type": "power", "state": "off"}
///   {"t": 54.0, "type": "end"}
/// ("mfg", "uuids" and "addr" may be left out; "scan_rsp": true marks a scan response;
/// other keys are ignored; blank lines are skipped). Packet captures (btsnoop, pcap,
/// pcapng, PacketLogger) end with an End event at the time of their last record. Throws std::runtime_error, with a message naming the file, when it cannot
/// be opened, is a directory, or its btsnoop header is unusable. `problems` may be empty.
OVT_EXPORT std::unique_ptr<CaptureSource> openCapture(const std::filesystem::path& path,
                                                      CaptureProblemHandler problems);

/// Reads JSON-lines capture text from `in`, which must outlive the source.
OVT_EXPORT std::unique_ptr<CaptureSource> readCaptureLines(std::istream& in, CaptureProblemHandler problems);

/// Reads `source` on a thread of its own, some thousands of events ahead of next(), so
/// that reading a large capture overlaps with playing it. The events and their order
/// are those of `source`; its problem handler is then called on that thread.
OVT_EXPORT std::unique_ptr<CaptureSource> readAhead(std::unique_ptr<CaptureSource> source);

/// The formats capture files are written in.
enum class CaptureFormat {
  /// JSON lines, one per event, in the form openCapture reads.
  JsonLines,
  /// A btsnoop file of datalink 1002 (HCI over UART), as phones' HCI snoop logs are,
  /// which Wireshark opens: each advertisement as the LE advertising report events a
  /// controller sends for it (legacy when its data fits in 31 bytes, else extended
  /// reports in parts). It has no place for power and end events, nor for an
  /// address that is not of the form "AA:BB:CC:DD:EE:FF" (written as zeros).
  Btsnoop,
};

/// Writes capture events to a stream in one of the formats openCapture reads, times to
/// the microsecond. One thread at a time.
class OVT_EXPORT CaptureWriter {
 public:
  /// `out` must outlive the writer. A btsnoop file's header is written at once, and its
  /// records are stamped `start` + t.
  explicit CaptureWriter(std::ostream& out, CaptureFormat format = CaptureFormat::JsonLines,
                         std::chrono::system_clock::time_point start = {});
  /// What write() refused, by cause.
  struct Refusals {
    /// Events the format has no place for (btsnoop: power and end events).
    std::size_t noPlace = 0;
    /// Advertisements whose RSSI the format cannot hold (btsnoop: -127 to 126 dBm).
    std::size_t rssiOutOfRange = 0;
  };

  /// Writes `event`; false, writing nothing, for an event the format cannot hold as it
  /// is (counted in refused()): a value is never changed to fit.
  bool write(const CaptureEvent& event);
  const Refusals& refused() const { return refused_; }

 private:
  std::ostream& out_;
  CaptureFormat format_;
  std::chrono::system_clock::time_point start_;
  std::vector<std::vector<std::uint8_t>> events_;  // HCI events of one advertisement
  Refusals refused_;
};

/// The hexadecimal form of bytes used by captures: two upper-case digits per byte.
OVT_EXPORT std::string hexBytes(std::span<const std::uint8_t> bytes);
/// Reads pairs of hexadecimal digits (either case). Spaces, ':' and '-' between bytes
/// are allowed. nullopt for any other character or an odd number of digits.
OVT_EXPORT std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view text);

}  // namespace ovt
