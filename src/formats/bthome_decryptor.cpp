/*
 * Opens encrypted frames with AES-128-CCM under one key per device address, and tells new frames
 * from repeated and replayed ones by their counter. fromFile reads the whole keys file and hands
 * it to fromText, which stores one address and key per line through setKey. open then looks up the
 * sender, checks the counter, decrypts, and records the counter and tag once the frame has proved
 * authentic. The devices share one OpenSSL context, so calls to open on the same object must not
 * overlap.
 */
#include "orvelant/formats/BTHomeDecryptor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ovt {

namespace {

constexpr std::size_t kTagSize = 4;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` is exactly 2 * N hexadecimal digits, with `separator` between pairs unless it is '\0'.
template <std::size_t N>
bool parseHex(std::string_view text, char separator, std::array<std::uint8_t, N>& out) {
  // A pair takes 3 characters with a separator and 2 without, and nothing follows the last pair: 6
  // bytes with colons need 6 * 3 - 1 = 17 characters, 16 bytes without need 32. The exact length
  // keeps the indexing below in bounds.
  const std::size_t width = separator != '\0' ? 3 : 2;
  if (text.size() != N * width - (width - 2)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hexValue(text[i * width]);
    const int low = hexValue(text[i * width + 1]);
    if (high < 0 || low < 0) return false;
    if (separator != '\0' && i + 1 < N && text[i * width + 2] != separator) return false;
    // Pairs are stored as they are parsed, so after a false return `out` may be partly filled.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

std::string_view trim(std::string_view text) {
  // '\r' counts as blank, so lines ending in CRLF parse like those ending in LF.
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

struct BTHomeDecryptor::CipherContext {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

BTHomeDecryptor::BTHomeDecryptor() : cipher_(std::make_unique<CipherContext>()) {}
// Defined where CipherContext is complete, which unique_ptr needs to delete it.
BTHomeDecryptor::~BTHomeDecryptor() = default;
BTHomeDecryptor::BTHomeDecryptor(BTHomeDecryptor&&) noexcept = default;
BTHomeDecryptor& BTHomeDecryptor::operator=(BTHomeDecryptor&&) noexcept = default;

std::optional<BTHomeDecryptor> BTHomeDecryptor::fromText(std::string_view text, std::string& error) {
  BTHomeDecryptor decryptor;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // line in the text.
    ++lineNumber;
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    // npos + 1 would wrap to 0 and remove nothing, so a last line without a newline has to be
    // consumed by size for the loop to end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find_first_of(" \t");
    Address address{};
    Key key{};
    if (space == std::string_view::npos || !parseHex(line.substr(0, space), ':', address) ||
        !parseHex(trim(line.substr(space)), '\0', key)) {
      error = "line " + std::to_string(lineNumber) + ": not an address and a 32-digit hexadecimal key";
      return std::nullopt;
    }
    decryptor.setKey(address, key);
  }
  return decryptor;
}

std::optional<BTHomeDecryptor> BTHomeDecryptor::fromFile(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (!file || !(text << file.rdbuf())) {
    error = "cannot read the keys file " + path;
    return std::nullopt;
  }
  std::string lineError;
  auto decryptor = fromText(text.str(), lineError);
  if (!decryptor) error = path + ", " + lineError;
  return decryptor;
}

// Setting a key again replaces the whole entry and forgets its counter; in a keys text the last
// line for an address wins.
void BTHomeDecryptor::setKey(const Address& address, const Key& key) { devices_[address] = Device{key, false, 0}; }

DecodeStatus BTHomeDecryptor::open(const SealedFrame& frame, std::span<std::uint8_t> plaintext) {
  const auto device = devices_.find(frame.address);
  if (device == devices_.end()) return DecodeStatus::kEncryptedWithoutKey;
  if (frame.tag.size() != kTagSize || plaintext.size() < frame.ciphertext.size()) return DecodeStatus::kMalformed;
  Device& state = device->second;
  // An equal counter goes on to decryption, because only the tag can tell a repeat from a reuse.
  // With 7 seen last, 6 stops here, while 7 and 8 continue.
  if (state.counterSeen && frame.counter < state.lastCounter) return DecodeStatus::kReplayed;

  EVP_CIPHER_CTX* context = cipher_->context;
  const int length = static_cast<int>(frame.ciphertext.size());
  // OpenSSL gives null pointers a special meaning in CCM updates, so an empty ciphertext passes
  // the address of this byte and its tag is still checked.
  std::uint8_t unused = 0;
  int written = 0;
  // CCM wants the tag, the key and nonce, and the total length before the data.
  const bool opened =
      EVP_DecryptInit_ex(context, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_CCM_SET_IVLEN, static_cast<int>(frame.nonce.size()), nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_CCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(frame.tag.data())) == 1 &&
      EVP_DecryptInit_ex(context, nullptr, nullptr, state.key.data(), frame.nonce.data()) == 1 &&
      EVP_DecryptUpdate(context, nullptr, &written, nullptr, length) == 1 &&
      EVP_DecryptUpdate(context, length != 0 ? plaintext.data() : &unused, &written,
                        length != 0 ? frame.ciphertext.data() : &unused, length) == 1;
  // In CCM the last update verifies the tag itself, so no final call follows. A failed setup step
  // also ends here, and the device state stays untouched.
  if (!opened) return DecodeStatus::kAuthenticationFailed;
  if (state.counterSeen && frame.counter == state.lastCounter) {
    // Authentic with the last counter: the frame accepted last, sent again, or another one
    // under a counter already used.
    const bool same = std::equal(frame.tag.begin(), frame.tag.end(), state.lastTag.begin());
    return same ? DecodeStatus::kRepeated : DecodeStatus::kReplayed;
  }
  // Only an authentic frame moves the counter on, so that a forged one cannot block the device.
  state.counterSeen = true;
  state.lastCounter = frame.counter;
  std::copy(frame.tag.begin(), frame.tag.end(), state.lastTag.begin());
  return DecodeStatus::kOk;
}

}  // namespace ovt
