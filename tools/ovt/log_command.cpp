// SPDX-License-Identifier: Apache-2.0
// ovt log count | show | export [--out FILE] | delete: the sensor log's reads.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <span>
#include <unistd.h>

#include "command.h"
#include "json_writer.h"
#include "orvelant/OVTDataManager.h"
#include "progress.h"
#include "record_json.h"
#include "store_check.h"
#include "tool_platform.h"

namespace ovt::tool {
namespace {


// Throws the failure of a streamed read; what was written before it stays written.
void check(OVTDataManager::LogReadEnd end, const std::string& written) {
  // Stopped is told as a write failure because the callbacks in these commands return false only
  // when fwrite took less than it was given.
  if (end == OVTDataManager::LogReadEnd::Failed) throw Failure("the store failed while reading the sensor log");
  if (end == OVTDataManager::LogReadEnd::Stopped) throw Failure(fmt::format("cannot write {}", written));
}

// Prints the rows batch by batch, so memory holds the text of one batch and not of the whole log.
int show() {
  checkStore("cannot read the sensor log", false);
  std::string lines;
  const auto end = OVTDataManager::selectBeaconLogAllInBatches([&lines](std::span<const BeaconRecord> records) {
    // Captured from outside the callback, so that its storage serves batch after batch.
    lines.clear();
    for (const auto& record : records) {
      {
        // The inner block ends the writer before the newline is added, as its destructor cuts the
        // string to the text. A new writer for each record also starts without a pending comma, so
        // none appears between lines.
        JsonWriter json(lines);
        writeRecord(json, *record);
      }
      lines += '\n';
    }
    return std::fwrite(lines.data(), 1, lines.size(), stdout) == lines.size();
  });
  check(end, "stdout");
  // stdout is buffered, so a full disk may show only here, after the fwrite calls have succeeded.
  if (std::fflush(stdout) != 0) throw Failure("cannot write stdout");
  return 0;
}

// Writes the log's JSON text to `out` piece by piece as it is made.
void writeJSON(std::FILE* out, const std::string& name) {
  Progress progress("exporting the sensor log");
  std::size_t written = 0;
  const auto end = OVTDataManager::selectBeaconLogAllJSONInChunks([&](std::span<const std::uint8_t> bytes) {
    written += bytes.size();
    // The size of the whole export is not known beforehand; total 0 makes the progress line show
    // megabytes and not a bar.
    progress.update(written, 0);
    return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  });
  check(end, name);
  if (std::fflush(out) != 0) throw Failure(fmt::format("cannot write {}", name));
}

int exportLog(const std::string& outPath) {
  // The store is checked before the file is opened, because "wb" empties a file that is already
  // there.
  checkStore("cannot export the sensor log", false);
  if (outPath.empty()) {
    writeJSON(stdout, "stdout");
    return 0;
  }
  // The deleter closes the file when writeJSON throws.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(outPath.c_str(), "wb"), &std::fclose);
  if (!out) throw Failure(fmt::format("cannot write {}", outPath));
  writeJSON(out.get(), outPath);
  // Closed by hand to see the result, as the last bytes may fail to be written here. release gives
  // up ownership first, so the deleter does not close the file a second time.
  if (std::fclose(out.release()) != 0) throw Failure(fmt::format("cannot write {}", outPath));
  return 0;
}

// Reads rows straight after the call, so it relies on the block having run by then; rows stays 0
// if it was not called.
std::size_t rowCount() {
  std::size_t rows = 0;
  OVTDataManager::selectBeaconLogAllCountWithCompletionBlock([&rows](std::size_t n) { rows = n; });
  return rows;
}

int count() {
  checkStore("cannot count the sensor log", false);
  std::printf("%zu\n", rowCount());
  return 0;
}

// On a terminal, whether the user says yes to deleting `rows` rows.
bool confirmed(std::size_t rows) {
  // Asked on stderr, which leaves stdout to the line that tells the result.
  std::fprintf(stderr, "Delete all %zu rows of the sensor log in %s? [y/N] ", rows,
               Platform::current().documentsDirectory.c_str());
  std::fflush(stderr);
  char answer[16] = {};
  // End of input counts as no. Otherwise the first character decides: "yes" and "Y" agree, an
  // empty line or " y" does not.
  if (!std::fgets(answer, sizeof answer, stdin)) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

int deleteLog(bool yes) {
  checkStore("cannot delete the sensor log", false);
  // Counted before the deletion, for the question and for the closing message; afterwards the rows
  // are gone.
  const std::size_t rows = rowCount();
  // Off a terminal (a script) it deletes as told; on one, it asks first.
  if (rows > 0 && !yes && ::isatty(STDIN_FILENO) && !confirmed(rows)) throw Failure("nothing deleted");
  OVTDataManager::deleteBeaconLog();
  // The delete call hands nothing back here, so the store is asked afterwards whether it went
  // through.
  checkStore("the sensor log was not deleted", true);
  std::printf("deleted %zu %s\n", rows, rows == 1 ? "row" : "rows");
  return 0;
}

}  // namespace

// The callbacks run during parsing and only fill `run`; the work happens when main calls it.
// `global` and `run` are captured by reference and must outlive that call.
void addLogCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run) {
  auto* log = app.add_subcommand("log", "Read, export or delete the sensor log");
  log->require_subcommand(1);
  // Each reads or deletes what is there: a home that is not there is an error.
  auto with = [&global](int (*work)()) {
    return [&global, work] {
      installPlatformToRead(global);
      return work();
    };
  };
  log->add_subcommand("count", "Print the number of rows")->callback([&run, with] { run = with(count); });
  log->add_subcommand("show", "Print every row as a record, one JSON object per line")->callback([&run, with] {
    run = with(show);
  });
  auto* exportCommand = log->add_subcommand("export", "Write the log as the library's JSON text (nothing when empty)");
  // Shared, because parsing writes to it after this function has returned, and the stored command
  // reads it later still.
  auto outPath = std::make_shared<std::string>();
  exportCommand->add_option("--out", *outPath, "Write to FILE instead of stdout");
  exportCommand->callback([&run, &global, outPath] {
    run = [&global, outPath] {
      installPlatformToRead(global);
      return exportLog(*outPath);
    };
  });
  auto* deleteCommand = log->add_subcommand("delete", "Delete every row (on a terminal, after asking)");
  auto yes = std::make_shared<bool>(false);
  deleteCommand->add_flag("-y,--yes", *yes, "Do not ask first");
  deleteCommand->callback([&run, &global, yes] {
    // Copies the pointer and not the flag, which is read when the command runs.
    run = [&global, yes] {
      installPlatformToRead(global);
      return deleteLog(*yes);
    };
  });
}

}  // namespace ovt::tool
