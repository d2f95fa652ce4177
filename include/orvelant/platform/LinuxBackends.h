// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/export.h"
#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/LocationManager.h"

namespace ovt {

/// Where the BlueZ central takes advertisements from. Either way bluetoothd gives
/// the adapter's power state and runs the discovery.
enum class BluetoothSource {
  /// bluetoothd's device objects over D-Bus: a repeat arrives only when bluetoothd
  /// signals it (see the README for what that means on real adapters).
  DBus,
  /// The kernel's HCI monitor channel, every LE advertising report at full rate.
  /// Needs CAP_NET_RAW; falls back to DBus, with a log line, where it cannot open.
  HciMonitor,
};

/// Settings of the Linux backends: the BlueZ central (linuxCentralFactory, in
/// orvelant/bluez/LinuxCentral.h) and the iBeacon location service.
struct OVT_EXPORT LinuxBackendOptions {
  BluetoothSource bluetoothSource = BluetoothSource::DBus;
  /// Seconds a beacon region stays inside after its last matching beacon was heard.
  double regionExitDelay = 30.0;
  /// Linux has no location permission: the status the location service reports.
  AuthorizationStatus authorization = AuthorizationStatus::AuthorizedAlways;

  /// The defaults, overridden by OVT_BLUETOOTH_SOURCE ("dbus" or "hci-monitor"),
  /// OVT_REGION_EXIT_DELAY (seconds, above 0) and OVT_LOCATION_AUTHORIZATION (0-4);
  /// a value that does not parse is logged and ignored.
  static LinuxBackendOptions fromEnvironment();
};

/// iBeacon monitoring and ranging over a central made by `centrals`. What Platform's
/// default makeLocationManager is, with options from the environment.
OVT_EXPORT LocationManagerFactory beaconLocationManagerFactory(CentralFactory centrals, LinuxBackendOptions options);

}  // namespace ovt
