#pragma once

#include <cstdint>
#include <span>

// The one home of byte order: fixed-width integers read from and written into byte
// spans, little-endian (LE) or big-endian (BE), whatever the host's own order.
// REQUIRES: the span holds at least the integer's width; bytes after it are ignored.

namespace ovt::detail {

inline void encodeFixed16LE(std::span<std::uint8_t> out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void encodeFixed16BE(std::span<std::uint8_t> out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

inline std::uint16_t decodeFixed16LE(std::span<const std::uint8_t> in) {
  return static_cast<std::uint16_t>(in[0] | in[1] << 8);
}

inline std::uint16_t decodeFixed16BE(std::span<const std::uint8_t> in) {
  return static_cast<std::uint16_t>(in[0] << 8 | in[1]);
}

inline std::uint32_t decodeFixed24LE(std::span<const std::uint8_t> in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16;
}

inline std::uint32_t decodeFixed32LE(std::span<const std::uint8_t> in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

inline std::uint32_t decodeFixed32BE(std::span<const std::uint8_t> in) {
  return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

inline std::uint64_t decodeFixed64BE(std::span<const std::uint8_t> in) {
  return static_cast<std::uint64_t>(decodeFixed32BE(in)) << 32 | decodeFixed32BE(in.subspan(4));
}

}  // namespace ovt::detail
