// Arbitrary BTHome objects, sent in the clear and encrypted with a bindkey: the decoder
// never reads past the frame, and the encrypted frame opens to exactly the reading of
// the clear one. A frame with its tag damaged never opens.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "orvelant/formats/BTHomeDecryptor.h"

namespace {

using ovt::fuzz::check;

constexpr std::array<std::uint8_t, 6> kAddress{0x54, 0x48, 0xE6, 0x8F, 0x80, 0xA5};
constexpr std::array<std::uint8_t, 16> kKey{0x23, 0x1d, 0x39, 0xc1, 0xd7, 0xcc, 0x1a, 0xb1,
                                            0xae, 0xe2, 0x24, 0xcd, 0x09, 0x6d, 0xb9, 0x32};

// The encrypted frame of `objects`, as a BTHome device builds it: AES-128-CCM, 4-byte tag,
// nonce of address, UUID, device information and counter.
std::vector<std::uint8_t> seal(const std::uint8_t* objects, std::size_t size, std::uint32_t counter) {
  const std::uint8_t info = 0x41;
  std::array<std::uint8_t, 13> nonce{};
  std::memcpy(nonce.data(), kAddress.data(), 6);
  nonce[6] = 0xD2;
  nonce[7] = 0xFC;
  nonce[8] = info;
  for (int i = 0; i < 4; ++i) nonce[9 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::vector<std::uint8_t> frame{info};
  frame.resize(1 + size + 8);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  std::uint8_t unused = 0;
  check(EVP_EncryptInit_ex(context, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1);
  check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr) == 1);
  check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_CCM_SET_TAG, 4, nullptr) == 1);
  check(EVP_EncryptInit_ex(context, nullptr, nullptr, kKey.data(), nonce.data()) == 1);
  check(EVP_EncryptUpdate(context, nullptr, &written, nullptr, static_cast<int>(size)) == 1);
  check(EVP_EncryptUpdate(context, size != 0 ? frame.data() + 1 : &unused, &written, size != 0 ? objects : &unused,
                          static_cast<int>(size)) == 1);
  check(EVP_EncryptFinal_ex(context, &unused, &written) == 1);
  std::memcpy(frame.data() + 1 + size, nonce.data() + 9, 4);
  check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_CCM_GET_TAG, 4, frame.data() + 1 + size + 4) == 1);
  EVP_CIPHER_CTX_free(context);
  return frame;
}

bool sameReading(const ovt::FormatReading& a, const ovt::FormatReading& b) {
  if (a.fieldCount != b.fieldCount || a.hasPacketId != b.hasPacketId || a.packetId != b.packetId) return false;
  for (std::size_t i = 0; i < a.fieldCount; ++i) {
    const auto& x = a.fields[i];
    const auto& y = b.fields[i];
    if (x.name != y.name || x.kind != y.kind || ovt::fieldText(a, x) != ovt::fieldText(b, y)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 200) return 0;
  ovt::BTHomeDecryptor keys;
  keys.setKey(kAddress, kKey);

  // The input itself as a whole frame.
  ovt::FormatReading anything;
  const ovt::DecodeStatus status = ovt::decodeFrame({ovt::FrameView::Kind::kServiceData, 0xFCD2, {data, size}, kAddress}, anything, &keys);
  check(anything.fieldCount <= ovt::FormatReading::kMaxFields && anything.byteCount <= ovt::FormatReading::kMaxBytes);
  if (status != ovt::DecodeStatus::kOk) check(status != ovt::DecodeStatus::kNotThisFormat);

  // The input as objects, clear and sealed.
  std::vector<std::uint8_t> clear{0x40};
  clear.insert(clear.end(), data, data + size);
  ovt::FormatReading plain;
  const ovt::DecodeStatus plainStatus = ovt::decodeFrame({ovt::FrameView::Kind::kServiceData, 0xFCD2, clear, kAddress}, plain);

  const std::vector<std::uint8_t> sealed = seal(data, size, 7);
  ovt::FormatReading opened;
  const ovt::DecodeStatus openedStatus = ovt::decodeFrame({ovt::FrameView::Kind::kServiceData, 0xFCD2, sealed, kAddress}, opened, &keys);
  check(openedStatus == plainStatus);
  check(opened.encrypted && sameReading(plain, opened));

  // The same frame again is a repeat, an earlier counter a replay; with a damaged tag, a
  // later counter still fails.
  check(ovt::decodeFrame({ovt::FrameView::Kind::kServiceData, 0xFCD2, sealed, kAddress}, opened, &keys) ==
        ovt::DecodeStatus::kRepeated);
  check(ovt::decodeFrame({ovt::FrameView::Kind::kServiceData, 0xFCD2, seal(data, size, 6), kAddress}, opened, &keys) ==
        ovt::DecodeStatus::kReplayed);
  std::vector<std::uint8_t> damaged = seal(data, size, 8);
  damaged.back() ^= 0x01;
  check(ovt::decodeFrame({ovt::FrameView::Kind::kServiceData, 0xFCD2, damaged, kAddress}, opened, &keys) ==
        ovt::DecodeStatus::kAuthenticationFailed);
  return 0;
}
