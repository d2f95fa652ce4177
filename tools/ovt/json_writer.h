#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovt::tool {

// Appends compact JSON to a string, placing the commas itself. Made for output lines
// written at hundreds of thousands a second: no document is built.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  // A text that may be none: null for none.
  JsonWriter& value(const std::optional<std::string>& text);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  // Finite numbers only; written in the shortest form that reads back the same.
  JsonWriter& value(double number);
  JsonWriter& null();
  // A value already in JSON form.
  JsonWriter& raw(std::string_view json);

 private:
  void separate();

  std::string& out_;
  bool needComma_ = false;
};

}  // namespace ovt::tool
