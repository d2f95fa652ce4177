// SPDX-License-Identifier: Apache-2.0
#include "support/capture_files.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "capture/link_layer_pdu.h"
#include "support/btsnoop_file.h"

namespace ovt::testing {
namespace {

// Seconds of the files' start: 2026-01-01 00:00:00 UTC.
constexpr std::uint64_t kStartSeconds = 1767225600ULL;
// The access address 0x8E89BED6 shared by advertising packets, least significant byte first as it
// is sent.
constexpr std::uint8_t kAccessAddress[] = {0xD6, 0xBE, 0x89, 0x8E};

// Appends the lowest `bytes` bytes, least significant first: 65535 in 4 bytes becomes FF FF 00 00.
void putLittle(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Always four bytes; only the order varies. The value 10 becomes 00 00 00 0A in big-endian order
// and 0A 00 00 00 otherwise.
void putOrdered(std::vector<std::uint8_t>& out, std::uint64_t value, bool bigEndian) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * (bigEndian ? 3 - i : i))));
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // Room first: GCC 12 at -O3 reads the growing insert into a vector just made from a
  // list as writing past its end (-Warray-bounds), which it is not.
  out.reserve(out.size() + bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Lays out access address, header, length and payload, then three zero bytes that sealCrc
// overwrites. Sealing has to come last, because the CRC covers the header, the length and the
// payload. The length is one byte, so the payload may have at most 255.
std::vector<std::uint8_t> pdu(std::uint8_t header, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(std::begin(kAccessAddress), std::end(kAccessAddress));
  out.push_back(header);
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  append(out, payload);
  out.insert(out.end(), 3, 0);
  sealCrc(out);
  return out;
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Both extended packets carry these same two bytes, which is what links the auxiliary packet to
// the one that announced it.
constexpr std::uint8_t kAdi[] = {0x01, 0x10};  // data id 1, set 1

}  // namespace

// Computes the CRC over everything between the 4-byte access address and the 3 CRC bytes, then
// writes it low byte first into those last 3. A packet of 19 bytes has 12 covered and the CRC at
// 16 to 18. The vector must already have room for the CRC and hold at least 7 bytes, or the
// unsigned size - 7 wraps. A packet changed after pdu() can be sealed again.
void sealCrc(std::vector<std::uint8_t>& packet) {
  const auto crc = detail::leCrc24(std::span(packet).subspan(4, packet.size() - 7), detail::kAdvertisingCrcInit);
  for (std::size_t i = 0; i < 3; ++i) packet[packet.size() - 3 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

std::vector<std::uint8_t> advertisingPdu(const Advertisement& advertisement) {
  auto payload = addressBytes(advertisement.address);
  append(payload, advertisingData(advertisement));
  // 0x04 is the PDU type of a scan response and 0x00 that of ADV_IND; both have the same payload,
  // the address followed by the data.
  return pdu(advertisement.scanResponse ? 0x04 : 0x00, payload);
}

std::vector<std::uint8_t> advExtIndPdu(const Advertisement& advertisement) {
  // Extended header: flags (AdvA, ADI, AuxPtr), address, ADI, AuxPtr (channel 5, 30 us units, 300 us).
  std::vector<std::uint8_t> header{0x19};
  append(header, addressBytes(advertisement.address));
  append(header, kAdi);
  append(header, std::vector<std::uint8_t>{0x05, 0x0A, 0x00});
  // The low six bits hold the extended header's length, here 1 + 6 + 2 + 3 = 12, and the top two
  // the advertising mode, left at zero. No advertising data follows: it travels in the auxiliary
  // packet.
  std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(header.size())};  // non-connectable, non-scannable
  append(payload, header);
  return pdu(0x07, payload);
}

// Carries the data but no address, so a reader has to take the address from the earlier
// advExtIndPdu packet with the same ADI. The header is 3 bytes long, and the data begins right
// after it.
std::vector<std::uint8_t> auxAdvIndPdu(const Advertisement& advertisement) {
  std::vector<std::uint8_t> header{0x08};  // flags: ADI
  append(header, kAdi);
  std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(header.size())};
  append(payload, header);
  append(payload, advertisingData(advertisement));
  return pdu(0x07, payload);
}

std::vector<std::uint8_t> h4Frame(std::span<const std::uint8_t> event) {
  std::vector<std::uint8_t> out{0x04};
  append(out, event);
  return out;
}

std::vector<std::uint8_t> h4WithPhdrFrame(std::span<const std::uint8_t> event) {
  std::vector<std::uint8_t> out{0x00, 0x00, 0x00, 0x01};  // direction: received
  append(out, h4Frame(event));
  return out;
}

std::vector<std::uint8_t> leLinkLayerFrame(std::span<const std::uint8_t> pdu, long rssi, std::uint8_t channel) {
  // An RSSI of 127 means that none was measured: the signal byte is then 0 and its valid flag
  // stays clear, so the 0 is not read as a strength.
  const bool measured = rssi != 127;
  // Channel, signal and noise power, offenses, reference access address, flags
  // (dewhitened, signal power valid, reference access address valid).
  std::vector<std::uint8_t> out{channel, static_cast<std::uint8_t>(measured ? rssi : 0), 0, 0};
  append(out, kAccessAddress);
  // The last bit marks auxiliary advertising, which is sent on channels below 37. With a measured
  // RSSI the flags are 0x0013 on channel 37 and 0x0093 on channel 5; without one on channel 37
  // they are 0x0011.
  putLittle(out, 0x0001 | (measured ? 0x0002 : 0) | 0x0010 | (channel < 37 ? 0x0080 : 0), 2);
  append(out, pdu);
  return out;
}

std::vector<std::uint8_t> nordicBleFrame(std::span<const std::uint8_t> pdu, long rssi, int version,
                                         std::uint8_t channel) {
  std::vector<std::uint8_t> out{0x00};  // board id
  // The length covers the 10-byte event header, from its own length byte through the time field,
  // plus the PDU. The bytes before that header are not counted.
  putLittle(out, 10 + pdu.size(), 2);
  out.push_back(static_cast<std::uint8_t>(version));
  putLittle(out, 1, 2);                           // packet counter
  out.push_back(version >= 3 ? 0x02 : 0x06);      // an advertising packet
  out.push_back(10);                              // event packet header length
  out.push_back(0x01);                            // flags: CRC ok
  out.push_back(channel);
  // The strength is stored as a positive magnitude: -60 becomes 60.
  out.push_back(static_cast<std::uint8_t>(-rssi));
  putLittle(out, 0, 2);  // event counter
  putLittle(out, 0, 4);  // time
  append(out, pdu);
  return out;
}

PcapFile::PcapFile(std::uint32_t linkType) {
  // Written low byte first, the magic number tells a reader that the file is little-endian and its
  // stamps are in microseconds. Version 2.4, two zero fields, the largest frame length and the
  // link type complete the header.
  putLittle(bytes_, 0xA1B2C3D4, 4);
  putLittle(bytes_, 2, 2);
  putLittle(bytes_, 4, 2);
  putLittle(bytes_, 0, 4);
  putLittle(bytes_, 0, 4);
  putLittle(bytes_, 65535, 4);
  putLittle(bytes_, linkType, 4);
}

void PcapFile::addFrame(double t, std::span<const std::uint8_t> frame) {
  // Rounding comes before the split, so that a time just under a full second carries over:
  // 0.9999999 s gives one second and 0 microseconds, never a fraction of 1000000. The time must
  // not be negative, since the split is unsigned.
  const auto micros = static_cast<std::uint64_t>(std::llround(t * 1e6));
  putLittle(bytes_, kStartSeconds + micros / 1000000, 4);
  putLittle(bytes_, micros % 1000000, 4);
  putLittle(bytes_, frame.size(), 4);
  putLittle(bytes_, frame.size(), 4);
  append(bytes_, frame);
}

void PcapFile::write(const std::filesystem::path& path) const { writeBytes(path, bytes_); }

void PacketLoggerFile::addRecord(double t, std::uint8_t type, std::span<const std::uint8_t> packet) {
  const auto micros = static_cast<std::uint64_t>(std::llround(t * 1e6));
  // 9 is 4 bytes of seconds, 4 of microseconds and 1 of type; the length field does not count
  // itself. The byte order applies to these three numbers, not to the packet.
  putOrdered(bytes_, 9 + packet.size(), bigEndian_);
  putOrdered(bytes_, kStartSeconds + micros / 1000000, bigEndian_);
  putOrdered(bytes_, micros % 1000000, bigEndian_);
  bytes_.push_back(type);
  append(bytes_, packet);
}

void PacketLoggerFile::write(const std::filesystem::path& path) const { writeBytes(path, bytes_); }

namespace {

// An event that is not an advertising report. It opens the HCI captures so that a reader has to
// step over other traffic.
const std::vector<std::uint8_t> kCommandComplete{0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00};
// An empty data packet with a foreign access address, which plays the same part in the link layer
// captures.
const std::vector<std::uint8_t> kDataPdu{0x11, 0x22, 0x33, 0x44, 0x01, 0x00, 0, 0, 0};

using Frame = std::vector<std::uint8_t> (*)(std::span<const std::uint8_t>);

// The link type and the frame function must belong together, since the link type is all that tells
// a reader how the frames are wrapped.
PcapFile hciPcap(std::uint32_t linkType, const std::vector<CaptureEvent>& events, Frame frame) {
  PcapFile file(linkType);
  file.addFrame(0, frame(kCommandComplete));
  for (const auto& event : events) file.addFrame(event.t, frame(leAdvertisingReportEvent(event.advertisement)));
  return file;
}

using LinkLayerFrame = std::vector<std::uint8_t> (*)(std::span<const std::uint8_t>, long, std::uint8_t);

PcapFile linkLayerPcap(std::uint32_t linkType, const std::vector<CaptureEvent>& events, LinkLayerFrame frame,
                       bool extended) {
  PcapFile file(linkType);
  file.addFrame(0, frame(kDataPdu, -50, 37));
  for (const auto& event : events) {
    const Advertisement& ad = event.advertisement;
    // An extended advertisement becomes two frames with the same time: the announcement on channel
    // 37 and the data on channel 5, the channel named in the announcement's AuxPtr. Scan responses
    // stay legacy packets even then.
    if (extended && !ad.scanResponse) {
      file.addFrame(event.t, frame(advExtIndPdu(ad), ad.rssi, 37));
      file.addFrame(event.t, frame(auxAdvIndPdu(ad), ad.rssi, 5));
    } else {
      file.addFrame(event.t, frame(advertisingPdu(ad), ad.rssi, 37));
    }
  }
  return file;
}

// Writes a plain pcap beside the target and has editcap convert it, so editcap must be installed.
// The intermediate file is removed once the conversion has succeeded.
void pcapngOf(const PcapFile& pcap, const std::filesystem::path& path) {
  const auto plain = path.string() + ".pcap";
  pcap.write(plain);
  if (std::system(("editcap -F pcapng '" + plain + "' '" + path.string() + "'").c_str()) != 0) {
    throw std::runtime_error("editcap failed");
  }
  std::filesystem::remove(plain);
}

void packetLogger(bool bigEndian, const std::vector<CaptureEvent>& events, const std::filesystem::path& path) {
  PacketLoggerFile file(bigEndian);
  // The command that turns scanning on: opcode 0x200C low byte first, two parameter bytes, enable
  // 1 and no duplicate filter. It puts a record that is not an event at the start.
  const std::vector<std::uint8_t> setScanEnable{0x0C, 0x20, 0x02, 0x01, 0x00};
  file.addRecord(0, PacketLoggerFile::kCommand, setScanEnable);
  for (const auto& event : events) {
    file.addRecord(event.t, PacketLoggerFile::kEvent, leAdvertisingReportEvent(event.advertisement));
  }
  file.write(path);
}

// Makes the version part of the function's type, so that nordic<2> and nordic<3> fit
// LinkLayerFrame, which has no parameter for it.
template <int version>
std::vector<std::uint8_t> nordic(std::span<const std::uint8_t> pdu, long rssi, std::uint8_t channel) {
  return nordicBleFrame(pdu, rssi, version, channel);
}

std::vector<std::uint8_t> leLinkLayer(std::span<const std::uint8_t> pdu, long rssi, std::uint8_t channel) {
  return leLinkLayerFrame(pdu, rssi, channel);
}

}  // namespace

const std::vector<CaptureFormat>& packetCaptureFormats() {
  // Built on the first call and kept until the program ends, so references to the list and its
  // entries stay valid. A new format needs only a row here, with a link type that matches its
  // frame function.
  static const std::vector<CaptureFormat> formats = {
      {"PcapH4WithPhdr", [](const auto& events, const auto& path) { hciPcap(201, events, h4WithPhdrFrame).write(path); }},
      {"PcapH4", [](const auto& events, const auto& path) { hciPcap(187, events, h4Frame).write(path); }},
      {"PcapngH4WithPhdr",
       [](const auto& events, const auto& path) { pcapngOf(hciPcap(201, events, h4WithPhdrFrame), path); }},
      {"PcapLeLinkLayer",
       [](const auto& events, const auto& path) { linkLayerPcap(256, events, leLinkLayer, false).write(path); }},
      {"PcapLeLinkLayerExtended",
       [](const auto& events, const auto& path) { linkLayerPcap(256, events, leLinkLayer, true).write(path); }},
      {"PcapngLeLinkLayer",
       [](const auto& events, const auto& path) { pcapngOf(linkLayerPcap(256, events, leLinkLayer, false), path); }},
      {"NrfSnifferVersion2",
       [](const auto& events, const auto& path) { linkLayerPcap(272, events, nordic<2>, false).write(path); }},
      {"NrfSnifferVersion3Extended",
       [](const auto& events, const auto& path) { linkLayerPcap(272, events, nordic<3>, true).write(path); }},
      {"PacketLoggerBigEndian", [](const auto& events, const auto& path) { packetLogger(true, events, path); }},
      {"PacketLoggerLittleEndian", [](const auto& events, const auto& path) { packetLogger(false, events, path); }},
  };
  return formats;
}

// Writes the same events as the formats above, in the btsnoop container and with the same leading
// event, so results can be compared across containers.
void writeBtsnoopCapture(const std::vector<CaptureEvent>& events, const std::filesystem::path& path) {
  BtsnoopFile file(BtsnoopFile::kH4);
  file.addEvent(0, kCommandComplete);
  for (const auto& event : events) file.addEvent(event.t, leAdvertisingReportEvent(event.advertisement));
  file.write(path);
}

// GoogleTest finds this by argument-dependent lookup and prints a format by its name instead of
// dumping its bytes.
void PrintTo(const CaptureFormat& format, std::ostream* out) { *out << format.name; }

}  // namespace ovt::testing
