// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/scan_response_merge.h"

#include <algorithm>

namespace ovt::detail::hci {
namespace {

// A kind never heard is not fresh; one heard exactly kHoldSeconds ago still is.
bool fresh(const std::optional<double>& heard, double now) {
  return heard && now - *heard <= ScanResponseMerge::kHoldSeconds;
}

template <typename T>
bool lacks(const std::optional<T>& own, const std::optional<T>& other) {
  return !own && other;
}

bool listed(const std::vector<std::string>& uuids, const std::string& uuid) {
  return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
}

}  // namespace

const Advertisement& ScanResponseMerge::merge(const Advertisement& report, double now) {
  if (report.address.empty()) return report;
  // Swept before the lookup below: a device just inserted has no heard time yet, so a sweep after
  // it would erase it and leave `device` dangling. Sweeps are more than a hold time apart, so a
  // silent device can stay in the map for longer than that.
  if (now - lastSweep_ > kHoldSeconds) forgetUnheard(now);
  Device& device = devices_[report.address];
  Fields& own = report.scanResponse ? device.scanResponse : device.advertisement;
  const Fields& other = report.scanResponse ? device.advertisement : device.scanResponse;
  // Replaces the whole set, empty fields included, so a field that the latest report dropped does
  // not linger from an older one.
  own.manufacturerData = report.manufacturerData;
  own.serviceUuids = report.serviceUuids;
  own.serviceData = report.serviceData;
  own.localName = report.localName;
  own.txPowerLevel = report.txPowerLevel;
  own.appearance = report.appearance;
  own.heard = now;
  if (!fresh(other.heard, now)) return report;

  const bool addsUuids = std::any_of(other.serviceUuids.begin(), other.serviceUuids.end(),
                                     [&](const std::string& uuid) { return !listed(report.serviceUuids, uuid); });
  const bool addsServiceData = std::any_of(other.serviceData.begin(), other.serviceData.end(),
                                           [&](const ServiceData& entry) { return !report.serviceDataFor(entry.uuid); });
  // Copies nothing when the other kind adds nothing; the caller then gets its own `report` back,
  // which lives only as long as the caller keeps it.
  if (!lacks(report.manufacturerData, other.manufacturerData) && !addsUuids && !addsServiceData &&
      !lacks(report.localName, other.localName) && !lacks(report.txPowerLevel, other.txPowerLevel) &&
      !lacks(report.appearance, other.appearance)) {
    return report;
  }
  merged_ = report;
  if (!merged_.manufacturerData) merged_.manufacturerData = other.manufacturerData;
  if (!merged_.localName) merged_.localName = other.localName;
  if (!merged_.txPowerLevel) merged_.txPowerLevel = other.txPowerLevel;
  if (!merged_.appearance) merged_.appearance = other.appearance;
  for (const std::string& uuid : other.serviceUuids) {
    // With FFF0 in the report and FFF0, 180F in the other kind, the result lists FFF0, 180F.
    if (!listed(report.serviceUuids, uuid)) merged_.serviceUuids.push_back(uuid);
  }
  for (const ServiceData& entry : other.serviceData) {
    if (!report.serviceDataFor(entry.uuid)) merged_.serviceData.push_back(entry);
  }
  return merged_;
}

void ScanResponseMerge::forgetUnheard(double now) {
  lastSweep_ = now;
  std::erase_if(devices_, [now](const auto& entry) {
    // One fresh kind keeps the whole device; merge() checks the age of the other kind itself.
    return !fresh(entry.second.advertisement.heard, now) && !fresh(entry.second.scanResponse.heard, now);
  });
}

}  // namespace ovt::detail::hci
