// SPDX-License-Identifier: Apache-2.0
#include "format_scan.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "command.h"
#include "device_row.h"
#include "number_check.h"
#include "orvelant/fleet/FleetBluetooth.h"
#include "orvelant/platform/Platform.h"
#include "scan_output.h"

namespace ovt::tool {
namespace {

// Decodes open beacon formats from advertisements as they pass from the centrals, and estimates
// distances for them and for the engine's records. tap() puts heard() in the advertisement path;
// heard() decodes each data section, drops repeats and calls the sink. A DistanceTracker is shared
// with the functions made by recordDistances() and fleetDistances(): heard() stores the reference
// RSSI of iBeacons in it, and those functions look it up by the same device key.
std::array<std::uint8_t, 6> addressBytes(const std::string& text) {
  std::array<std::uint8_t, 6> bytes{};
  unsigned values[6];
  // All six parts must match, or the address stays all zeros. Each part is at most two hex digits,
  // so it fits a byte.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &values[0], &values[1], &values[2], &values[3], &values[4],
                  &values[5]) == 6) {
    for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(values[i]);
  }
  return bytes;
}

// A 16-bit service UUID in serviceUuidString() form ("FCD2"); nullopt for a longer one.
std::optional<std::uint16_t> shortUuid(const std::string& uuid) {
  // Longer UUIDs are turned away here, since %4x would read just their first four digits.
  if (uuid.size() != 4) return std::nullopt;
  unsigned value = 0;
  if (std::sscanf(uuid.c_str(), "%4x", &value) != 1) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Combines the masks of a comma-separated list; an empty list gives 0, which selects no format.
std::uint32_t parseFormats(const std::string& list) {
  if (list.empty()) return 0;
  std::uint32_t mask = 0;
  std::size_t start = 0;
  while (start <= list.size()) {
    // With no further comma find() returns npos, which min() turns into the end of the list.
    const std::size_t end = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, end - start);
    const std::uint32_t one = formatMask(name);
    if (one == 0) {
      throw UsageError(fmt::format("--formats: unknown format \"{}\"; known: all, bthome, eddystone, altbeacon, ruuvi, atc, ibeacon", name));
    }
    mask |= one;
    // After the last name this passes the list's size and ends the loop: for "atc,ruuvi" start
    // goes 0, 4, 10, and the size is 9.
    start = end + 1;
  }
  return mask;
}

}  // namespace

// The model options are added by a separate method, so a command can offer them without the
// --distance flag.
void DistanceOptions::addTo(CLI::App& command) {
  command.add_flag("--distance", show, "Show each record's distance and proximity (from its txPower and RSSI)");
  addModelTo(command);
}

void DistanceOptions::addModelTo(CLI::App& command) {
  command.add_option("--path-loss-exponent", model.exponent,
                     "How fast the signal falls off with distance: 2 in free space, 2.5 to 4 indoors (default 2)")
      ->check(numberAboveAtMost(0, 10));
  command.add_option("--rssi-offset", model.calibrationOffsetDb,
                     "dB added to every RSSI this receiver reports, to calibrate it (default 0)")
      ->check(CLI::Range(-50.0, 50.0));
}

// A later reference for the same key replaces the earlier one, so a beacon whose advertised value
// changes is followed.
void DistanceTracker::setReference(const std::string& key, int rssiAtOneMetre) {
  std::lock_guard lock(mutex_);
  references_[key] = rssiAtOneMetre;
}

// Returns a copy, which stays valid after the lock is gone.
std::optional<int> DistanceTracker::reference(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = references_.find(key);
  return found == references_.end() ? std::nullopt : std::optional(found->second);
}

namespace {

// Has to give the same key as rememberIBeacon(), or the reference of an iBeacon would not be
// found.
std::string recordKey(const OVTBeaconDataModel& record) {
  return deviceKey(record.uuid().value_or(""), record.beaconType(), record.major(), record.minor());
}

// A sensor's txPower is its RSSI at 1 m as a signed byte; an iBeacon's comes from its frame.
std::optional<int> rssiAtOneMetre(DistanceTracker& distances, const OVTBeaconDataModel& record, const std::string& key) {
  // There is no reference until heard() has decoded a frame of this beacon; until then its
  // distance is unknown.
  if (record.beaconType() == 2) return distances.reference(key);
  // Zero is taken as no value. The cast restores the sign of the byte: 197 becomes -59 dBm.
  if (record.txPower() != 0) return static_cast<std::int8_t>(record.txPower());
  return std::nullopt;
}

}  // namespace

// The returned function shares ownership of the tracker. Each call feeds the record's RSSI to the
// smoother, so calling it twice for one reading counts that reading twice.
std::function<DistanceEstimate(const OVTBeaconDataModel&)> recordDistances(std::shared_ptr<DistanceTracker> distances) {
  return [distances](const OVTBeaconDataModel& record) -> DistanceEstimate {
    const std::string key = recordKey(record);
    const std::optional<int> atOneMetre = rssiAtOneMetre(*distances, record, key);
    // Leaves before update(), so readings without a reference do not enter the smoother.
    if (!atOneMetre) return {};
    return distances->update(key, static_cast<double>(record.rssi()), *atOneMetre, Platform::current().clock->monotonicNow());
  };
}

// The fleet is captured by reference and must outlive the returned function, while the tracker is
// kept alive by it.
FleetDistanceLookup fleetDistances(std::shared_ptr<DistanceTracker> distances, const FleetBluetooth& fleet) {
  return [distances, &fleet](const OVTBeaconDataModel& record) -> FleetDistances {
    const std::string key = recordKey(record);
    const std::optional<int> atOneMetre = rssiAtOneMetre(*distances, record, key);
    FleetDistances out;
    if (!atOneMetre) return out;
    // The fleet knows a sensor by its uuid, as presence does.
    const std::string sensor = record.uuid().value_or("");
    const auto best = fleet.presence(sensor);
    // Taken once, so the readings of all gateways in this call are smoothed and estimated for the
    // same moment.
    const auto now = Platform::current().clock->monotonicNow();
    for (const RoomPresence& hearer : fleet.hearers(sensor)) {
      // Smoothed per gateway: one gateway's readings never mix with another's.
      const DistanceEstimate estimate =
          distances->update(hearer.gateway + '\n' + key, static_cast<double>(hearer.rssi), *atOneMetre, now);
      // `best` keeps its default when the fleet has no presence for the sensor or none of the
      // hearers is that gateway.
      if (best && best->gateway == hearer.gateway) out.best = estimate;
      out.byGateway.emplace_back(hearer.gateway, estimate);
    }
    return out;
  };
}

// The first reading of a key creates its smoother. Keys are an advertisement's address, a record's
// key, or a gateway and a record's key joined by a newline, and each has a history of its own. The
// lock covers both adding and estimating, so no other reading comes between them.
DistanceEstimate DistanceTracker::update(const std::string& key, double rssi, int rssiAtOneMetre,
                                         RssiSmoother::TimePoint now) {
  std::lock_guard lock(mutex_);
  RssiSmoother& smoother = smoothers_[key];
  smoother.add(rssi, now);
  return estimateFromSmoothed(smoother, now, rssiAtOneMetre, model_);
}

void FormatOptions::addTo(CLI::App& command) {
  command.add_option("--formats", formats,
                     "Also decode these open formats from every advertisement: all, or a list of bthome, eddystone, "
                     "altbeacon, ruuvi, atc, ibeacon");
  command.add_option("--bthome-keys", bthomeKeys,
                     "A file of BTHome bindkeys, one \"AA:BB:CC:DD:EE:FF <32 hex digits>\" a line, to open encrypted "
                     "frames");
}

// The format list is parsed among the initializers, so an unknown name throws before the key file
// is opened. Without a key file keys_ stays empty, and heard() then passes the decoder a null
// pointer.
FormatScan::FormatScan(const FormatOptions& options, std::shared_ptr<DistanceTracker> distances,
                       std::function<double()> elapsed, std::function<RssiSmoother::TimePoint()> now)
    : mask_(parseFormats(options.formats)),
      distances_(std::move(distances)),
      elapsed_(std::move(elapsed)),
      now_(std::move(now)) {
  if (options.bthomeKeys.empty()) return;
  if (!formatInMask(mask_, BeaconFormat::kBTHome)) throw UsageError("--bthome-keys needs bthome in --formats");
  std::string error;
  keys_ = BTHomeDecryptor::fromFile(options.bthomeKeys, error);
  if (!keys_) throw Failure(error);
}

// The callback holds `this`, so this object must stay in place for as long as the centrals made by
// the returned factory can report.
CentralFactory FormatScan::tap(CentralFactory inner) {
  return tapCentralFactory(std::move(inner), [this](const Advertisement& advertisement) { heard(advertisement); });
}

// Takes the same lock as heard(), so the sink is not replaced in the middle of a call to it. An
// empty sink turns decoding off.
void FormatScan::setSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

// Stores the RSSI at one metre from the iBeacon frame just decoded into reading_, under the key a
// record of beacon type 2 gets. A reading that lacks one of the three fields is ignored.
void FormatScan::rememberIBeacon() {
  const ReadingField* uuid = reading_.find("uuid");
  const ReadingField* major = reading_.find("major");
  const ReadingField* minor = reading_.find("minor");
  if (uuid == nullptr || major == nullptr || minor == nullptr) return;
  distances_->setReference(deviceKey(fieldText(reading_, *uuid), 2, static_cast<std::int64_t>(major->value),
                                     static_cast<std::int64_t>(minor->value)),
                           reading_.rssiAtOneMetre);
}

void FormatScan::heard(const Advertisement& advertisement) {
  std::lock_guard lock(mutex_);  // centrals report on queues of their own
  // Without a sink nothing is decoded, so no iBeacon references are learned either.
  if (!sink_) return;
  FrameView frame;
  frame.address = addressBytes(advertisement.address);
  // Handles whatever section `frame` currently describes; the code below fills in kind, id and
  // bytes before each call. One advertisement can thus reach the sink several times.
  const auto decodeOne = [&] {
    const DecodeStatus status = decodeFrame(frame, reading_, keys_ ? &*keys_ : nullptr);
    // Only these two outcomes end here; any other status goes on and is handed to the sink with
    // the reading.
    if (status == DecodeStatus::kNotThisFormat || status == DecodeStatus::kRepeated) return;
    // Done before the mask is checked, so the engine's iBeacon records get their reference even
    // when ibeacon is not in --formats.
    if (reading_.format == BeaconFormat::kIBeacon) rememberIBeacon();
    if (!formatInMask(mask_, reading_.format)) return;
    // Comes before the distance update, so a repeated frame does not add its RSSI to the smoother.
    if (repeats_.isRepeat(frame.address, reading_)) return;
    DistanceEstimate distance;
    if (reading_.hasRssiAtOneMetre) {
      // Keyed by address rather than by device key, so these readings are smoothed apart from
      // those of the engine's records.
      distance = distances_->update(advertisement.address, static_cast<double>(advertisement.rssi), reading_.rssiAtOneMetre,
                                   now_());
    }
    sink_(elapsed_(), {advertisement.address, advertisement.rssi, status, reading_, distance});
  };
  for (const ServiceData& entry : advertisement.serviceData) {
    const auto uuid = shortUuid(entry.uuid);
    // Only 16-bit service UUIDs fit the frame's id; other entries are skipped and the loop goes
    // on.
    if (!uuid) continue;
    frame.kind = FrameView::Kind::kServiceData;
    frame.id = *uuid;
    frame.bytes = entry.data;
    decodeOne();
  }
  // The first two bytes are the company identifier, so shorter data has none to read. Exactly two
  // bytes give an empty frame body.
  if (advertisement.manufacturerData && advertisement.manufacturerData->size() >= 2) {
    const std::vector<std::uint8_t>& data = *advertisement.manufacturerData;
    frame.kind = FrameView::Kind::kManufacturerData;
    // The identifier is little-endian: bytes 34 12 give 0x1234.
    frame.id = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    frame.bytes = std::span(data).subspan(2);
    decodeOne();
  }
}

}  // namespace ovt::tool
