// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/export.h"
#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/LinuxBackends.h"

namespace ovt {

/// Centrals over bluetoothd (BlueZ) where the system bus offers org.bluez (running
/// or activatable); otherwise centrals that report Unsupported, with one log line
/// per process. What Platform's default makeCentral is, with options from the
/// environment, in a program that has this component (orvelant::bluez) installed.
OVT_EXPORT CentralFactory linuxCentralFactory(LinuxBackendOptions options);

}  // namespace ovt
