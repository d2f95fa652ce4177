// SPDX-License-Identifier: Apache-2.0
// An application of orvelant::decrypt: a BTHome keys file read.
#include <orvelant/formats/BTHomeDecryptor.h>

#include <cstdio>
#include <string>

int main() {
  std::string error;
  const auto decryptor = ovt::BTHomeDecryptor::fromText("AA:BB:CC:DD:EE:FF 231d39c1d7cc1ab1aee224cd096db932\n", error);
  if (!decryptor) return 1;
  std::printf("decrypt devices %zu\n", decryptor->deviceCount());
  return 0;
}
