// SPDX-License-Identifier: Apache-2.0
// An application of orvelant::fleet: a fleet's topics.
#include <orvelant/fleet/Topics.h>

#include <cstdio>

int main() {
  const ovt::fleet::FleetTopics topics("home");
  std::printf("fleet topic %s\n", topics.gatewayStatus("hall/1").c_str());
  return 0;
}
