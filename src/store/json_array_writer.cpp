#include "store/json_array_writer.h"

#include <charconv>
#include <cstring>

namespace ovt::detail {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are not valid).
std::size_t utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t length;
  std::uint32_t min;
  std::uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool isPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

JsonArrayWriter::JsonArrayWriter(std::size_t expectedBytes) { out_.resize(expectedBytes + 2); }

char* JsonArrayWriter::reserve(std::size_t bytes) {
  if (used_ + bytes > out_.size()) out_.resize(std::max(out_.size() * 2, used_ + bytes));
  return reinterpret_cast<char*>(out_.data()) + used_;
}

void JsonArrayWriter::raw(std::string_view text) {
  std::memcpy(reserve(text.size()), text.data(), text.size());
  used_ += text.size();
}

void JsonArrayWriter::beginObject() {
  raw(firstObject_ ? "[\n  {" : ",\n  {");
  firstObject_ = false;
  firstMember_ = true;
}

void JsonArrayWriter::endObject() { raw(firstMember_ ? "}" : "\n  }"); }

void JsonArrayWriter::key(std::string_view key) {
  raw(firstMember_ ? "\n    " : ",\n    ");
  firstMember_ = false;
  string(key);
  raw(" : ");
}

void JsonArrayWriter::member(std::string_view name, std::string_view text) {
  key(name);
  string(text);
}

void JsonArrayWriter::member(std::string_view name, std::int64_t number) {
  key(name);
  char* at = reserve(24);
  used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, number).ptr - at);
}

void JsonArrayWriter::member(std::string_view name, std::uint64_t number) {
  key(name);
  char* at = reserve(24);
  used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, number).ptr - at);
}

void JsonArrayWriter::string(std::string_view text) {
  raw("\"");
  while (!text.empty()) {
    std::size_t plain = 0;
    while (plain < text.size() && isPlain(static_cast<unsigned char>(text[plain]))) ++plain;
    raw(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(text);
      raw(length ? text.substr(0, length) : "\xEF\xBF\xBD");  // U+FFFD
      text.remove_prefix(length ? length : 1);
      continue;
    }
    switch (c) {
      case '"': raw("\\\""); break;
      case '\\': raw("\\\\"); break;
      case '\n': raw("\\n"); break;
      case '\r': raw("\\r"); break;
      case '\t': raw("\\t"); break;
      case '\b': raw("\\b"); break;
      case '\f': raw("\\f"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        raw(std::string_view(escaped, sizeof escaped));
      }
    }
    text.remove_prefix(1);
  }
  raw("\"");
}

std::vector<std::uint8_t> JsonArrayWriter::finish() {
  raw(firstObject_ ? "[]" : "\n]");
  out_.resize(used_);
  return std::move(out_);
}

}  // namespace ovt::detail
