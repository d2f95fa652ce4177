// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/hci/hci_monitor.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovt::detail::hci {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The header is six bytes, three 16-bit fields: 03 00 is the opcode, 01 00 the index and 03 00 the
// payload length. With three payload bytes the frame has 9, and a stated length of 4 or 1 for the
// same bytes is refused.
TEST(HciMonitorFrame, HeaderFieldsAreLittleEndianAndTheLengthMustMatch) {
  const Bytes frame{0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x3E, 0x01, 0x02};
  auto parsed = parseMonitorFrame(frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->opcode, kMonitorEventPacket);
  // The index would read as 256 if its bytes were taken in the wrong order.
  EXPECT_EQ(parsed->index, 1);
  EXPECT_EQ(parsed->payload.size(), 3u);
  EXPECT_EQ(parsed->payload[0], 0x3E);

  const Bytes bad[] = {
      {},                                        // nothing
      {0x03, 0x00, 0x00, 0x00, 0x03},            // header cut
      {0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x3E, 0x01, 0x02},  // claims more than there is
      {0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x3E, 0x01, 0x02},  // claims less
  };
  for (const Bytes& b : bad) EXPECT_FALSE(parseMonitorFrame(b)) << b.size() << " bytes";
}

}  // namespace
}  // namespace ovt::detail::hci
