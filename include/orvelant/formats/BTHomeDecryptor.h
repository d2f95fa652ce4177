#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/export.h"
#include "orvelant/formats/BeaconFormats.h"

namespace ovt {

/// Opens encrypted BTHome frames (AES-128-CCM, 4-byte tag) with each device's bindkey,
/// and refuses a frame whose counter is not above the last one it accepted from that
/// device, so that a recorded frame cannot be played back; the very frame it accepted
/// last, which devices send several times, is kRepeated instead. In orvelant::decrypt, the
/// one component that links libcrypto. One thread at a time.
class OVT_EXPORT BTHomeDecryptor final : public FrameDecryptor {
 public:
  using Address = std::array<std::uint8_t, 6>;
  using Key = std::array<std::uint8_t, 16>;

  BTHomeDecryptor();
  ~BTHomeDecryptor() override;
  BTHomeDecryptor(BTHomeDecryptor&&) noexcept;
  BTHomeDecryptor& operator=(BTHomeDecryptor&&) noexcept;

  /// A keys file: one device a line, "AA:BB:CC:DD:EE:FF 231d39c1d7cc1ab1aee224cd096db932"
  /// (address, then the 32 hexadecimal digits of its bindkey), blank lines and lines
  /// starting with '#' ignored. nullopt with `error` naming the line (never its key) when
  /// a line is neither.
  static std::optional<BTHomeDecryptor> fromText(std::string_view text, std::string& error);
  /// The same from a file; `error` also names a file that cannot be read.
  static std::optional<BTHomeDecryptor> fromFile(const std::string& path, std::string& error);

  void setKey(const Address& address, const Key& key);
  std::size_t deviceCount() const { return devices_.size(); }

  DecodeStatus open(const SealedFrame& frame, std::span<std::uint8_t> plaintext) override;

 private:
  struct Device {
    Key key{};
    bool counterSeen = false;
    std::uint32_t lastCounter = 0;
    std::array<std::uint8_t, 4> lastTag{};
  };
  struct CipherContext;

  std::map<Address, Device> devices_;
  std::unique_ptr<CipherContext> cipher_;
};

}  // namespace ovt
