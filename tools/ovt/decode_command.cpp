// SPDX-License-Identifier: Apache-2.0
// ovt decode HEX...: the sensor payload decoder from the shell.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fmt/format.h>

#include "command.h"
#include "json_writer.h"
#include "orvelant/SensorPayload.h"
#include "orvelant/capture/Capture.h"

namespace ovt::tool {
namespace {

// Decodes each hexadecimal argument and prints one JSON object per line on stdout. Parsing fills a
// shared list of strings, and the closure stored in `run` hands it to decode(), which parses the
// hex, decodes the bytes and formats the result through payloadJson(). A bad argument does not
// stop the others: its problem is kept until the good ones are printed, and any problem makes the
// command fail.
std::string payloadJson(const SensorPayload& payload) {
  std::string line;
  {
    JsonWriter json(line);
    json.beginObject();
    json.key("temperature").value(payload.temperature);
    json.key("humidity").value(payload.humidity);
    json.key("txPower").value(payload.txPower);
    json.key("battery").value(payload.battery);
    json.key("emergency").value(payload.emergency);
    json.key("uniqueId").value(payload.uniqueId);
    json.key("xAccel").value(payload.xAccel);
    json.key("yAccel").value(payload.yAccel);
    json.key("zAccel").value(payload.zAccel);
    json.key("tbd").value(payload.tbd);
    json.endObject();
  }
  return line;
}

int decode(const std::vector<std::string>& payloads) {
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto bytes = parseHexBytes(payloads[i]);
    if (!bytes) {
      // Payloads are numbered from 1 in messages, in the order given on the command line.
      problems.push_back(fmt::format("payload {}: not hexadecimal bytes: \"{}\"", i + 1, payloads[i]));
      continue;
    }
    const auto payload = decodeSensorPayload(*bytes);
    // No payload is reported as a matter of length: the message sets the bytes given against the
    // size needed.
    if (!payload) {
      problems.push_back(fmt::format("payload {}: {} bytes, a sensor payload has {}", i + 1, bytes->size(),
                                     kSensorPayloadSize));
      continue;
    }
    std::puts(payloadJson(*payload).c_str());
  }
  // Sends the results out before the messages, so they come in that order when stdout and stderr
  // share a terminal or file.
  std::fflush(stdout);
  if (problems.empty()) return 0;
  // Prints all problems but the last, which is thrown as the Failure below. With three problems,
  // two are printed here and the third travels in the exception.
  for (std::size_t i = 0; i + 1 < problems.size(); ++i) std::fprintf(stderr, "ovt decode: %s\n", problems[i].c_str());
  throw Failure(problems.back());
}

}  // namespace

void addDecodeCommand(CLI::App& app, const GlobalOptions&, CommandRun& run) {
  auto* command = app.add_subcommand(
      "decode", "Decode sensor payloads (manufacturer data, hexadecimal, 22 bytes or more): one JSON object per line");
  // Shared so that the list CLI11 fills still exists when the callback's closure runs, after this
  // function has returned.
  auto payloads = std::make_shared<std::vector<std::string>>();
  command->add_option("HEX", *payloads, "A payload, e.g. 2909D711C564...; spaces or ':' between bytes allowed")
      ->required();
  command->callback([&run, payloads] { run = [payloads] { return decode(*payloads); }; });
}

}  // namespace ovt::tool
