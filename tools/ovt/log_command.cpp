// ovt log count | show | export [--out FILE] | delete: the sensor log's reads.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>

#include "command.h"
#include "completion.h"
#include "json_writer.h"
#include "orvelant/OVTDataManager.h"
#include "progress.h"
#include "record_json.h"
#include "store_check.h"
#include "tool_platform.h"

namespace ovt::tool {
namespace {

int count() {
  checkStore("cannot count the sensor log", false);
  std::size_t rows = 0;
  OVTDataManager::selectBeaconLogAllCountWithCompletionBlock([&rows](std::size_t n) { rows = n; });
  std::printf("%zu\n", rows);
  return 0;
}

int show() {
  checkStore("cannot read the sensor log", false);
  auto read = awaitCompletion<std::vector<BeaconRecord>>(
      [](auto done) { OVTDataManager::selectBeaconLogAllWithCompletionBlock(std::move(done)); });
  if (!read.result) return 0;
  std::string line;
  for (const auto& record : *read.result) {
    line.clear();
    {
      JsonWriter json(line);
      writeRecord(json, *record);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}

// Writes `bytes` to `out` in pieces, so that the progress line can follow.
void writeAll(std::FILE* out, const std::vector<std::uint8_t>& bytes, Progress& progress, const std::string& name) {
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    if (std::fwrite(bytes.data() + at, 1, n, out) != n) throw Failure(fmt::format("cannot write {}", name));
    progress.update(at + n, bytes.size());
  }
  if (std::fflush(out) != 0) throw Failure(fmt::format("cannot write {}", name));
}

int exportLog(const std::string& outPath) {
  checkStore("cannot export the sensor log", false);
  Progress progress("exporting the sensor log");
  auto read = awaitCompletion<OVTDataManager::Bytes>(
      [](auto done) { OVTDataManager::selectBeaconLogAllJSONWithCompletionBlock(std::move(done)); });
  const OVTDataManager::Bytes none;
  const auto& json = read.result ? *read.result : none;  // an empty log has no JSON text at all
  if (outPath.empty()) {
    writeAll(stdout, json, progress, "stdout");
    return 0;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(outPath.c_str(), "wb"), &std::fclose);
  if (!out) throw Failure(fmt::format("cannot write {}", outPath));
  writeAll(out.get(), json, progress, outPath);
  if (std::fclose(out.release()) != 0) throw Failure(fmt::format("cannot write {}", outPath));
  return 0;
}

int deleteLog() {
  OVTDataManager::deleteBeaconLog();
  checkStore("the sensor log was not deleted", true);
  return 0;
}

}  // namespace

void addLogCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run) {
  auto* log = app.add_subcommand("log", "Read, export or delete the sensor log");
  log->require_subcommand(1);
  auto with = [&global](int (*work)()) {
    return [&global, work] {
      installPlatform(global);
      return work();
    };
  };
  log->add_subcommand("count", "Print the number of rows")->callback([&run, with] { run = with(count); });
  log->add_subcommand("show", "Print every row as a record, one JSON object per line")->callback([&run, with] {
    run = with(show);
  });
  auto* exportCommand = log->add_subcommand("export", "Write the log as the library's JSON text (nothing when empty)");
  auto outPath = std::make_shared<std::string>();
  exportCommand->add_option("--out", *outPath, "Write to FILE instead of stdout");
  exportCommand->callback([&run, &global, outPath] {
    run = [&global, outPath] {
      installPlatform(global);
      return exportLog(*outPath);
    };
  });
  log->add_subcommand("delete", "Delete every row")->callback([&run, with] { run = with(deleteLog); });
}

}  // namespace ovt::tool
