#include "platform/bluetooth/scan_response_merge.h"

#include <algorithm>

namespace ovt::detail::hci {
namespace {

bool fresh(const std::optional<double>& heard, double now) {
  return heard && now - *heard <= ScanResponseMerge::kHoldSeconds;
}

}  // namespace

const Advertisement& ScanResponseMerge::merge(const Advertisement& report, double now) {
  if (report.address.empty()) return report;
  if (now - lastSweep_ > kHoldSeconds) forgetUnheard(now);
  Device& device = devices_[report.address];
  Fields& own = report.scanResponse ? device.scanResponse : device.advertisement;
  const Fields& other = report.scanResponse ? device.advertisement : device.scanResponse;
  own.manufacturerData = report.manufacturerData;
  own.serviceUuids = report.serviceUuids;
  own.heard = now;

  const bool addsData = !report.manufacturerData && other.manufacturerData;
  const bool addsUuids = std::any_of(other.serviceUuids.begin(), other.serviceUuids.end(), [&](const std::string& uuid) {
    return std::find(report.serviceUuids.begin(), report.serviceUuids.end(), uuid) == report.serviceUuids.end();
  });
  if (!fresh(other.heard, now) || (!addsData && !addsUuids)) return report;
  merged_ = report;
  if (addsData) merged_.manufacturerData = other.manufacturerData;
  for (const std::string& uuid : other.serviceUuids) {
    if (std::find(report.serviceUuids.begin(), report.serviceUuids.end(), uuid) == report.serviceUuids.end()) {
      merged_.serviceUuids.push_back(uuid);
    }
  }
  return merged_;
}

void ScanResponseMerge::forgetUnheard(double now) {
  lastSweep_ = now;
  std::erase_if(devices_, [now](const auto& entry) {
    return !fresh(entry.second.advertisement.heard, now) && !fresh(entry.second.scanResponse.heard, now);
  });
}

}  // namespace ovt::detail::hci
