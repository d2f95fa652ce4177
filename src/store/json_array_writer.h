// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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
// the result is always valid UTF-8 JSON. Member names are prepared once (Key) since
// the same few are written for every object.
class JsonArrayWriter {
 public:
  // A member name, escaped and followed by its separator, ready to be copied.
  class Key {
   public:
    explicit Key(std::string_view name);

   private:
    friend class JsonArrayWriter;
    std::string first_;  // as the first member of an object
    std::string next_;   // after another member
  };

  // `expectedBytes`: a guess of the final size, to grow the buffer once.
  explicit JsonArrayWriter(std::size_t expectedBytes = 0);

  void beginObject();
  void member(const Key& key, std::string_view text);
  void member(const Key& key, std::int64_t number);
  void member(const Key& key, std::uint64_t number);
  void endObject();
  // Adds the objects `later` wrote after this writer's, as if written here.
  void append(const JsonArrayWriter& later);
  // Bytes written so far.
  std::size_t size() const { return used_; }
  // No object written yet.
  bool empty() const { return firstObject_; }
  // The text written so far: the opening bracket and the objects, without the end.
  std::span<const std::uint8_t> text() const { return {out_.data(), used_}; }
  // Makes the text written so far follow objects written elsewhere: its opening bracket
  // becomes the separating comma (no-op with no objects).
  void continueArray();
  // Forgets what was written, keeping the buffer.
  void clear();
  // What ends the text of an array that has objects.
  static constexpr std::string_view kArrayEnd = "\n]";
  // Makes room for `bytes` in all, at once (no-op when there is that much already).
  void expect(std::size_t bytes);
  // The whole text; the writer is spent afterwards.
  std::vector<std::uint8_t> finish();

 private:
  void grow(std::size_t bytes);
  // Room for `bytes` more; the cursor to write them at.
  char* room(std::size_t bytes);
  char* memberStart(const Key& key, std::size_t valueBytes);
  void raw(std::string_view text);

  std::vector<std::uint8_t> out_;
  std::size_t used_ = 0;
  bool firstObject_ = true;
  bool firstMember_ = true;
};

}  // namespace ovt::detail
