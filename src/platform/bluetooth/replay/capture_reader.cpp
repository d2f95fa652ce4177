/*
 * Opens a capture and reads its events one at a time, in either of two formats. openCapture()
 * looks at the first bytes of the file to choose between the btsnoop reader and JSON lines, then
 * wraps the chosen source in a CaptureFile, which keeps the stream alive for it.
 * readCaptureLines() reads JSON lines from a stream the caller keeps alive.
 */
#include <fmt/format.h>

#include <array>
#include <fstream>
#include <istream>
#include <stdexcept>

#include "orvelant/platform/Capture.h"
#include "platform/bluetooth/replay/btsnoop_capture.h"
#include "platform/bluetooth/replay/capture_json.h"

namespace ovt {
namespace {

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// JSON lines: one event per line; a line that is not an event is reported and skipped.
class CaptureLines final : public CaptureSource {
 public:
  CaptureLines(std::istream& in, CaptureProblemHandler problems) : in_(in), problems_(std::move(problems)) {}

  bool next(CaptureEvent& event) override {
    while (std::getline(in_, line_)) {
      ++lineNumber_;
      if (isBlank(line_)) continue;
      auto problem = detail::parseCaptureLine(line_, event);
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
  // Made in two steps, since the source needs a reference to the stream held here: read() must
  // come before next(). The source is declared last and so destroyed before its file.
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
  std::array<char, detail::kBtsnoopMagic.size()> magic{};
  file->read(magic.data(), magic.size());
  // A file shorter than the magic gives a smaller count and is read as JSON lines.
  const bool btsnoop = file->gcount() == static_cast<std::streamsize>(magic.size()) &&
                       std::string_view(magic.data(), magic.size()) == detail::kBtsnoopMagic;
  // Reading a short file sets the fail bit, and seekg() does nothing until it is cleared.
  file->clear();
  file->seekg(0);
  auto capture = std::make_unique<CaptureFile>(std::move(file));
  if (btsnoop) {
    capture->read(detail::readBtsnoop(capture->stream(), path.string(), std::move(problems)));
  } else {
    capture->read(readCaptureLines(capture->stream(), std::move(problems)));
  }
  return capture;
}

}  // namespace ovt
