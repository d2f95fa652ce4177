// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <istream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "orvelant/capture/Capture.h"
#include "capture/btsnoop_capture.h"
#include "orvelant/capture/CaptureLines.h"
#include "capture/packetlogger_capture.h"
#include "capture/pcap_capture.h"
#include "support/utf8.h"

namespace ovt {
namespace {

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// How much of a file is looked at to tell its format.
constexpr std::size_t kHeadSize = 4096;

// Whether the first non-empty line of `head` is a JSON object. `whole`: `head` is the
// whole file; otherwise a first line longer than `head` is judged by its first character.
bool startsWithJsonObject(std::string_view head, bool whole) {
  const std::size_t start = head.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || head[start] != '{') return false;
  const std::size_t end = head.find('\n', start);
  if (end == std::string_view::npos && !whole) return true;
  return nlohmann::json::accept(head.substr(start, end == std::string_view::npos ? end : end - start));
}

// The first characters of `line` when it is text: valid UTF-8 without control characters
// other than tab and carriage return, so that quoting it cannot garble a terminal.
std::optional<std::string_view> textExcerpt(std::string_view line) {
  constexpr std::size_t kExcerptBytes = 40;
  std::size_t at = 0;
  while (at < line.size() && at < kExcerptBytes) {
    const auto c = static_cast<unsigned char>(line[at]);
    if (c >= 0x80) {
      const std::size_t length = detail::utf8SequenceLength(line.substr(at));
      if (length == 0) return std::nullopt;
      at += length;
    } else if ((c >= 0x20 && c != 0x7F) || c == '\t' || c == '\r') {
      ++at;
    } else {
      return std::nullopt;
    }
  }
  return line.substr(0, at);
}

// What a file that is no capture holds, in a few words, from its first bytes.
std::string whatIsIn(std::string_view head) {
  const std::size_t start = head.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return head.empty() ? "an empty file" : "only blank lines";
  if (head.starts_with("\x1f\x8b")) return "gzip-compressed data (unpack it first)";
  if (head.starts_with("PK\x03\x04")) return "a zip archive (unpack it first)";
  if (const auto line = textExcerpt(head.substr(start, head.find('\n', start) - start))) {
    return fmt::format("text whose first line is not a JSON object (\"{}\")", *line);
  }
  std::string bytes;
  for (std::size_t i = 0; i < std::min<std::size_t>(head.size(), 8); ++i) {
    bytes += fmt::format("{}{:02X}", i ? " " : "", static_cast<unsigned char>(head[i]));
  }
  return fmt::format("unknown binary data starting with {}", bytes);
}

// JSON lines: one event per line; a line that is not an event is reported and skipped.
class CaptureLines final : public CaptureSource {
 public:
  CaptureLines(std::istream& in, CaptureProblemHandler problems) : in_(in), problems_(std::move(problems)) {}

  bool next(CaptureEvent& event) override {
    while (std::getline(in_, line_)) {
      ++lineNumber_;
      if (isBlank(line_)) continue;
      auto problem = parseCaptureLine(line_, event);
      if (!problem) return true;
      if (problems_) problems_(fmt::format("line {}: {}", lineNumber_, *problem));
    }
    return false;
  }

 private:
  std::istream& in_;
  CaptureProblemHandler problems_;
  std::string line_;
  std::size_t lineNumber_ = 0;
};

// A capture that owns the file it reads.
class CaptureFile final : public CaptureSource {
 public:
  explicit CaptureFile(std::unique_ptr<std::ifstream> file) : file_(std::move(file)) {}
  void read(std::unique_ptr<CaptureSource> source) { source_ = std::move(source); }
  std::istream& stream() { return *file_; }
  bool next(CaptureEvent& event) override { return source_->next(event); }

 private:
  std::unique_ptr<std::ifstream> file_;
  std::unique_ptr<CaptureSource> source_;
};

}  // namespace

std::unique_ptr<CaptureSource> readCaptureLines(std::istream& in, CaptureProblemHandler problems) {
  return std::make_unique<CaptureLines>(in, std::move(problems));
}

std::unique_ptr<CaptureSource> openCapture(const std::filesystem::path& path, CaptureProblemHandler problems) {
  std::error_code ec;
  // A directory opens as a stream that reads as empty: an empty capture, silently.
  if (std::filesystem::is_directory(path, ec)) {
    throw std::runtime_error(fmt::format("{}: is a directory, not a capture file", path.string()));
  }
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*file) throw std::runtime_error(fmt::format("{}: cannot open the capture", path.string()));
  std::vector<std::uint8_t> head(kHeadSize);
  file->read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file->gcount()));
  const bool whole = file->eof();
  file->clear();
  file->seekg(0);

  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text.starts_with(detail::kBtsnoopMagic)) {
    auto capture = std::make_unique<CaptureFile>(std::move(file));
    capture->read(detail::readBtsnoop(capture->stream(), path.string(), std::move(problems)));
    return capture;
  }
  if (detail::isPcap(head)) return detail::readPcap(path, std::move(problems));
  if (startsWithJsonObject(text, whole)) {
    auto capture = std::make_unique<CaptureFile>(std::move(file));
    capture->read(readCaptureLines(capture->stream(), std::move(problems)));
    return capture;
  }
  if (auto order = detail::packetLoggerOrder(head)) {
    auto capture = std::make_unique<CaptureFile>(std::move(file));
    capture->read(detail::readPacketLogger(capture->stream(), *order, std::move(problems)));
    return capture;
  }
  throw std::runtime_error(fmt::format(
      "{}: not a capture: found {} (captures are JSON lines, btsnoop, pcap, pcapng or PacketLogger files)",
      path.string(), whatIsIn(text)));
}

}  // namespace ovt
