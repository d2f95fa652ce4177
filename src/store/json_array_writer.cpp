// SPDX-License-Identifier: Apache-2.0
#include "store/json_array_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "support/utf8.h"

namespace ovt::detail {
namespace {

constexpr std::string_view kFirstMember = "\n    ";
constexpr std::string_view kNextMember = ",\n    ";
// Both 64-bit extremes take exactly 20 characters: -9223372036854775808 with its sign, and
// 18446744073709551615.
constexpr std::size_t kNumberBytes = 20;
// The longest escape of one byte: \u00XX, or U+FFFD (three bytes) for an invalid one.
constexpr std::size_t kEscapedByteBytes = 6;

// Bytes that go into a JSON string as they are.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

char* copy(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// Writes `text` as a JSON string at `at`, which has room for 2 + 6 bytes per byte.
char* writeString(char* at, std::string_view text) {
  *at++ = '"';
  // Alternates between copying a run of plain bytes and handling the one byte or sequence that
  // ended it. For a"b it copies a, writes \" and then copies b.
  while (!text.empty()) {
    std::size_t plain = 0;
    while (plain < text.size() && kPlain[static_cast<unsigned char>(text[plain])]) ++plain;
    at = copy(at, text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      // A length of 0 marks an invalid sequence. Only one byte is then skipped, so a valid
      // character right after it is still recognised.
      const std::size_t length = utf8SequenceLength(text);
      at = copy(at, length ? text.substr(0, length) : "\xEF\xBF\xBD");  // U+FFFD
      text.remove_prefix(length ? length : 1);
      continue;
    }
    switch (c) {
      case '"': at = copy(at, "\\\""); break;
      case '\\': at = copy(at, "\\\\"); break;
      case '\n': at = copy(at, "\\n"); break;
      case '\r': at = copy(at, "\\r"); break;
      case '\t': at = copy(at, "\\t"); break;
      case '\b': at = copy(at, "\\b"); break;
      case '\f': at = copy(at, "\\f"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        at = copy(at, std::string_view(escaped, sizeof escaped));
      }
    }
    text.remove_prefix(1);
  }
  *at++ = '"';
  return at;
}

}  // namespace

JsonArrayWriter::Key::Key(std::string_view name) {
  // Sized for the worst case, two quotes and six bytes per input byte, then cut to what
  // writeString used.
  std::string quoted(2 + kEscapedByteBytes * name.size(), '\0');
  quoted.resize(static_cast<std::size_t>(writeString(quoted.data(), name) - quoted.data()));
  first_ = std::string(kFirstMember) + quoted + " : ";
  next_ = std::string(kNextMember) + quoted + " : ";
}

JsonArrayWriter::JsonArrayWriter(std::size_t expectedBytes) { grow(expectedBytes + 2); }

// Plain pages: asking for huge pages (madvise) lets the kernel stop to compact memory on a
// fault, which made filling a log-sized buffer up to twice as slow, and erratic.
void JsonArrayWriter::grow(std::size_t bytes) {
  out_.reserve(bytes);
  out_.resize(bytes);
}

void JsonArrayWriter::expect(std::size_t bytes) {
  if (bytes > out_.size()) grow(bytes);
}

char* JsonArrayWriter::room(std::size_t bytes) {
  // At least doubles, so repeated small writes rarely reallocate: with 100 bytes of buffer, 90
  // used and 30 wanted, it grows to 200. Growing moves the buffer, so cursors obtained earlier
  // become invalid.
  if (used_ + bytes > out_.size()) grow(std::max(out_.size() * 2, used_ + bytes));
  return reinterpret_cast<char*>(out_.data()) + used_;
}

void JsonArrayWriter::raw(std::string_view text) {
  copy(room(text.size()), text);
  used_ += text.size();
}

// Reserves the name and the value together, so the returned cursor stays valid for the value.
// used_ doesn't move here: the caller sets it from the end of what it wrote.
char* JsonArrayWriter::memberStart(const Key& key, std::size_t valueBytes) {
  const std::string& start = firstMember_ ? key.first_ : key.next_;
  firstMember_ = false;
  return copy(room(start.size() + valueBytes), start);
}

void JsonArrayWriter::beginObject() {
  // The opening bracket is written with the first object, so a writer without objects holds no
  // text. In both forms the first byte is the one that joins the array, which append() and
  // continueArray() rely on.
  raw(firstObject_ ? "[\n  {" : ",\n  {");
  firstObject_ = false;
  firstMember_ = true;
}

// An object without members closes on the same line, as {}.
void JsonArrayWriter::endObject() { raw(firstMember_ ? "}" : "\n  }"); }

void JsonArrayWriter::member(const Key& key, std::string_view text) {
  char* at = memberStart(key, 2 + kEscapedByteBytes * text.size());
  used_ = static_cast<std::size_t>(writeString(at, text) - reinterpret_cast<char*>(out_.data()));
}

void JsonArrayWriter::member(const Key& key, std::int64_t number) {
  char* at = memberStart(key, kNumberBytes);
  used_ = static_cast<std::size_t>(std::to_chars(at, at + kNumberBytes, number).ptr - reinterpret_cast<char*>(out_.data()));
}

void JsonArrayWriter::member(const Key& key, std::uint64_t number) {
  char* at = memberStart(key, kNumberBytes);
  used_ = static_cast<std::size_t>(std::to_chars(at, at + kNumberBytes, number).ptr - reinterpret_cast<char*>(out_.data()));
}

// A `later` without objects adds nothing. Otherwise its first byte is swapped for a comma if this
// writer has objects, or kept as the opening bracket if it has none.
void JsonArrayWriter::append(const JsonArrayWriter& later) {
  if (later.firstObject_) return;
  std::string_view text(reinterpret_cast<const char*>(later.out_.data()), later.used_);
  if (!firstObject_) {
    raw(",");  // in place of the opening bracket
    text.remove_prefix(1);
  }
  raw(text);
  firstObject_ = false;
}

void JsonArrayWriter::continueArray() {
  if (!firstObject_) out_[0] = ',';
}

void JsonArrayWriter::clear() {
  used_ = 0;
  firstObject_ = true;
  firstMember_ = true;
}

std::vector<std::uint8_t> JsonArrayWriter::finish() {
  // With no objects there is no opening bracket yet, so both are written here.
  raw(firstObject_ ? "[]" : kArrayEnd);
  // The buffer is longer than the text, so the unused tail is cut before it is handed over.
  out_.resize(used_);
  return std::move(out_);
}

}  // namespace ovt::detail
