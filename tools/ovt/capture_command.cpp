// SPDX-License-Identifier: Apache-2.0
// ovt capture convert IN OUT: a capture of any format ovt reads, written as JSON lines
// or btsnoop.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "capture_files.h"
#include "command.h"
#include "orvelant/capture/Capture.h"

namespace ovt::tool {
namespace {

// Copies a capture event by event from a source of any readable format to a writer for the chosen
// one. Parsing only fills a shared ConvertOptions and stores a closure in `run`; files are opened
// when that closure is called.
struct ConvertOptions {
  std::string in;
  std::string out;
  std::string format;
};

int convert(const ConvertOptions& options) {
  std::unique_ptr<CaptureSource> source;
  try {
    source = openCapture(options.in, reportTo(options.in));
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  // Opened after the source, because trunc empties an existing file: an IN that cannot be opened
  // leaves OUT as it was.
  std::ofstream out(options.out, std::ios::binary | std::ios::trunc);
  if (!out) throw Failure(fmt::format("cannot write {}", options.out));
  CaptureWriter writer(out, captureFormatFor(options.format, options.out));
  CaptureEvent event;
  while (source->next(event)) writer.write(event);
  // The stream keeps an earlier write error, so this one check covers the whole loop as well as
  // the bytes still buffered.
  if (!out.flush()) throw Failure(fmt::format("cannot write {}", options.out));
  // Events without a place in btsnoop do not change the exit status; advertisements left out for
  // their RSSI make it 1, though the file is written.
  return tellLeftOut("ovt capture convert", options.out, writer) ? 1 : 0;
}

}  // namespace

void addCaptureCommand(CLI::App& app, const GlobalOptions&, CommandRun& run) {
  auto* capture = app.add_subcommand("capture", "Work with capture files");
  capture->require_subcommand(1);
  auto* command = capture->add_subcommand(
      "convert", "Write a capture (JSON lines, btsnoop, pcap, pcapng or PacketLogger) as JSON lines or btsnoop");
  // Shared because CLI11 writes into these strings while parsing, after this function has
  // returned; the callback's copy of the pointer keeps them alive until the command has run.
  auto options = std::make_shared<ConvertOptions>();
  command->add_option("IN", options->in, "The capture to read")->required();
  command->add_option("OUT", options->out, "The capture file to write")->required();
  command->add_option("--format", options->format,
                      "jsonl or btsnoop (power and end events are left out); default: btsnoop for an OUT ending in "
                      ".btsnoop, else jsonl")
      ->check(CLI::IsMember({"jsonl", "btsnoop"}));
  command->callback([&run, options] { run = [options] { return convert(*options); }; });
}

}  // namespace ovt::tool
