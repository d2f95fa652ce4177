// SPDX-License-Identifier: Apache-2.0
// An application of orvelant::bluez: the BlueZ centrals' factory.
#include <orvelant/bluez/LinuxCentral.h>

#include <cstdio>

int main() {
  const ovt::CentralFactory factory = ovt::linuxCentralFactory({});
  std::printf("bluez factory %s\n", factory ? "made" : "missing");
  return factory ? 0 : 1;
}
