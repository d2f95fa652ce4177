// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace ovt::tool {

// Appends compact JSON to a string, placing the commas itself. Made for output lines
// written at hundreds of thousands a second: no document is built, and the pieces are
// copied straight into the string's storage, which grows ahead of the text. The string
// holds exactly the text once the writer is gone.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out), size_(out.size()) {}
  ~JsonWriter() { out_.resize(size_); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  // `name` is written as it stands: a name that needs no escaping.
  JsonWriter& key(std::string_view name) {
    char* p = grow(name.size() + 4);
    if (needComma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    shrinkTo(p);
    needComma_ = false;
    return *this;
  }
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  // A text that may be none: null for none.
  JsonWriter& value(const std::optional<std::string>& text) { return text ? value(*text) : null(); }
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  // Finite numbers only; written in the shortest form that reads back the same.
  JsonWriter& value(double number);
  // Seconds to the millisecond: "12.3", "5", "0.029".
  JsonWriter& milliseconds(double seconds);
  JsonWriter& null() { return raw("null"); }
  // A value already in JSON form.
  JsonWriter& raw(std::string_view json);

 private:
  // Room for `n` more characters after the text; shrinkTo then marks where it ends.
  char* grow(std::size_t n) {
    if (size_ + n > out_.size()) out_.resize(std::max(2 * out_.size(), size_ + n + 256));
    return out_.data() + size_;
  }
  template <typename Integer>
  JsonWriter& integer(Integer number);
  void shrinkTo(const char* end) { size_ = static_cast<std::size_t>(end - out_.data()); }
  JsonWriter& open(char c) {
    char* p = grow(2);
    if (needComma_) *p++ = ',';
    *p++ = c;
    shrinkTo(p);
    needComma_ = false;
    return *this;
  }
  JsonWriter& close(char c) {
    char* p = grow(1);
    *p++ = c;
    shrinkTo(p);
    needComma_ = true;
    return *this;
  }

  std::string& out_;
  std::size_t size_;  // the text's length; the string may be longer
  bool needComma_ = false;
};

}  // namespace ovt::tool
