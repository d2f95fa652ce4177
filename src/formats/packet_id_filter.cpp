/*
 * Remembers the last packet id per address to recognise repeated frames; readings without an id
 * never count as repeats.
 */
#include "orvelant/formats/BeaconFormats.h"

namespace ovt {

bool PacketIdFilter::isRepeat(const std::array<std::uint8_t, 6>& address, const FormatReading& reading) {
  if (!reading.hasPacketId) return false;
  for (Entry& entry : entries_) {
    if (entry.used && entry.address == address) {
      const bool repeat = entry.packetId == reading.packetId;
      entry.packetId = reading.packetId;
      return repeat;
    }
  }
  // A full table overwrites its entries in turn.
  entries_[next_] = {address, reading.packetId, true};
  next_ = (next_ + 1) % entries_.size();
  return false;
}

}  // namespace ovt
