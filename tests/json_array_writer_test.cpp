// SPDX-License-Identifier: Apache-2.0
#include "store/json_array_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace ovt::detail {
namespace {

// Ends the array and copies the bytes out as a string. Call it once per writer, after the last
// endObject(), because finish() adds the closing bracket.
std::string text(JsonArrayWriter& writer) {
  const auto bytes = writer.finish();
  return std::string(bytes.begin(), bytes.end());
}

TEST(JsonArrayWriter, WritesPrettyPrintedObjects) {
  JsonArrayWriter writer;
  const JsonArrayWriter::Key name("name"), count("count"), big("big");
  writer.beginObject();
  writer.member(name, "a");
  // The lowest signed and, below, the highest unsigned 64-bit value must come out digit for digit;
  // a detour through double would round the second one.
  writer.member(count, std::numeric_limits<std::int64_t>::min());
  writer.endObject();
  writer.beginObject();
  // An object without members stays "{}" on one line, with no line break inside.
  writer.endObject();
  writer.beginObject();
  writer.member(big, std::numeric_limits<std::uint64_t>::max());
  writer.endObject();
  EXPECT_EQ(text(writer),
            "[\n  {\n    \"name\" : \"a\",\n    \"count\" : -9223372036854775808\n  },\n  {},\n"
            "  {\n    \"big\" : 18446744073709551615\n  }\n]");
}

TEST(JsonArrayWriter, NoObjectsIsAnEmptyArray) {
  JsonArrayWriter writer;
  EXPECT_EQ(text(writer), "[]");
}

TEST(JsonArrayWriter, TextsParseBackAsValidUtf8) {
  // Valid text reads back unchanged, while each byte that fits no valid sequence becomes one
  // U+FFFD: the cut EC 95 gives two and the surrogate ED A0 80 gives three.
  struct Case {
    std::string written;
    std::string readBack;
  };
  const std::vector<Case> cases{
      {"plain", "plain"},
      {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
      {"\n\r\t\b\f", "\n\r\t\b\f"},
      {std::string("nul\0\x01\x1f", 6), std::string("nul\0\x01\x1f", 6)},
      {"\xEC\x95\x88\xEB\x85\x95 \xF0\x9F\x98\x80", "\xEC\x95\x88\xEB\x85\x95 \xF0\x9F\x98\x80"},  // Korean, emoji
      {"bad \xFF end", "bad \xEF\xBF\xBD end"},
      {"cut \xEC\x95", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  JsonArrayWriter writer(1);  // too small: it has to grow
  // The quote in the key checks that keys are escaped as values are; unescaped, it would end the
  // name early and the parse below would fail.
  const JsonArrayWriter::Key key("k\"ey");
  for (const auto& c : cases) {
    writer.beginObject();
    writer.member(key, c.written);
    writer.endObject();
  }
  const auto json = nlohmann::json::parse(text(writer));
  ASSERT_EQ(json.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(json[i]["k\"ey"].get<std::string>(), cases[i].readBack) << i;
}

}  // namespace
}  // namespace ovt::detail
