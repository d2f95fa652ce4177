#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ovt::detail {

// Writes a pretty-printed JSON array of flat objects straight into one byte buffer:
//
//   [
//     {
//       "key" : "text",
//       "number" : 1
//     }
//   ]
//
// Texts are escaped as JSON requires; bytes that are not valid UTF-8 become U+FFFD, so
// the result is always valid UTF-8 JSON.
class JsonArrayWriter {
 public:
  // `expectedBytes`: a guess of the final size, to grow the buffer once.
  explicit JsonArrayWriter(std::size_t expectedBytes = 0);

  void beginObject();
  void member(std::string_view key, std::string_view text);
  void member(std::string_view key, std::int64_t number);
  void member(std::string_view key, std::uint64_t number);
  void endObject();
  // The whole text; the writer is spent afterwards.
  std::vector<std::uint8_t> finish();

 private:
  void key(std::string_view key);
  void string(std::string_view text);
  void raw(std::string_view text);
  char* reserve(std::size_t bytes);

  std::vector<std::uint8_t> out_;
  std::size_t used_ = 0;
  bool firstObject_ = true;
  bool firstMember_ = true;
};

}  // namespace ovt::detail
