// SPDX-License-Identifier: Apache-2.0
// ovt history: what the home's history holds (stats) and all of it (export).
#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "command.h"
#include "history_run.h"
#include "json_writer.h"
#include "orvelant/platform/Platform.h"
#include "tool_platform.h"

namespace ovt::tool {
namespace {

// Summarises the stored readings, or writes every point of one tier as CSV or JSON lines.
// addHistoryCommand only leaves a function in run; when called, that function installs the
// platform first, because existingHistory finds the store through Platform::current(). Both
// commands then open the store read-only and end by returning 0 or throwing Failure. JSON output
// carries times as epoch seconds through seconds(), while the table and the CSV rows go through
// isoTime.
double seconds(Date time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

// The cast to whole seconds keeps a fraction out of the text, since fmt prints %S with the
// precision of the time it is given: 12:00:05.900 becomes 12:00:05Z.
std::string isoTime(Date time) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::time_point_cast<std::chrono::seconds>(time));
}

// The home's history; Failure when it has none (nothing is created).
std::unique_ptr<History> existingHistory() {
  const auto file = Platform::current().documentsDirectory / History::kFileName;
  if (!std::filesystem::exists(file)) throw Failure(fmt::format("there is no history: {} does not exist", file.string()));
  return openHistory(true);
}

int stats(bool json) {
  auto history = existingHistory();
  const HistoryStats stats = history->stats();
  if (json) {
    std::string out;
    JsonWriter writer(out);
    writer.beginObject().key("fileBytes").value(static_cast<std::uint64_t>(stats.fileBytes));
    writer.key("sizeCap").value(static_cast<std::uint64_t>(stats.sizeCap)).key("tiers").beginObject();
    // The index is both the array position and the HistoryTier value, so the enumerators must run
    // from 0 without gaps, in the order of the tiers array.
    for (std::size_t tier = 0; tier < kHistoryTierCount; ++tier) {
      const auto& t = stats.tiers[tier];
      writer.key(historyTierName(static_cast<HistoryTier>(tier))).beginObject().key("rows").value(t.rows);
      writer.key("oldest");
      // A tier without an oldest point gets null, so the key is present either way.
      t.oldest ? writer.value(seconds(*t.oldest)) : writer.null();
      writer.key("newest");
      t.newest ? writer.value(seconds(*t.newest)) : writer.null();
      writer.endObject();
    }
    writer.endObject().endObject();
    std::printf("%s\n", out.c_str());
    return 0;
  }
  std::printf("%s: %ju bytes of a %ju-byte cap\n", (Platform::current().documentsDirectory / History::kFileName).c_str(),
              static_cast<std::uintmax_t>(stats.fileBytes), static_cast<std::uintmax_t>(stats.sizeCap));
  std::printf("%-7s %12s  %-20s  %-20s\n", "TIER", "ROWS", "OLDEST", "NEWEST");
  for (std::size_t tier = 0; tier < kHistoryTierCount; ++tier) {
    const auto& t = stats.tiers[tier];
    // The temporary strings live until printf returns, which keeps their c_str() pointers valid
    // for the call.
    std::printf("%-7s %12lld  %-20s  %-20s\n", std::string(historyTierName(static_cast<HistoryTier>(tier))).c_str(),
                static_cast<long long>(t.rows), t.oldest ? isoTime(*t.oldest).c_str() : "-",
                t.newest ? isoTime(*t.newest).c_str() : "-");
  }
  return 0;
}

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    // An inner quote is doubled: a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

struct ExportOptions {
  std::string tier = "raw";
  std::string format = "csv";
  std::string out;
};

int exportHistory(const ExportOptions& options) {
  auto history = existingHistory();
  // Owns only a file opened here: for stdout it stays null, so the deleter does not run and stdout
  // is left open.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  std::FILE* out = stdout;
  if (!options.out.empty()) {
    // Opened after the history, so that a missing history throws before an existing output file is
    // truncated.
    file.reset(std::fopen(options.out.c_str(), "wb"));
    if (!file) throw Failure(fmt::format("cannot write {}", options.out));
    out = file.get();
  }
  HistoryTier tier = HistoryTier::Raw;
  for (std::size_t t = 0; t < kHistoryTierCount; ++t) {
    // The option parser admits just raw, minute and hour; a name that matched no tier would leave
    // Raw chosen.
    if (historyTierName(static_cast<HistoryTier>(t)) == options.tier) tier = static_cast<HistoryTier>(t);
  }
  const bool csv = options.format == "csv";
  if (csv) std::fputs("tier,key,uniqueId,metric,time,value,min,max,count\n", out);
  std::string line;
  bool written = true;
  // Row by row as the history reads them: an export of any size takes little memory.
  history->forEach(tier, [&](const HistoryDevice& device, HistoryMetric metric, const HistoryPoint& point) {
    // One buffer serves every row, so it must be emptied or a JSON row would follow the text of
    // the row before.
    line.clear();
    if (csv) {
      line = fmt::format("{},{},{},{},{},{},{},{},{}\n", options.tier, csvField(device.key), csvField(device.uniqueId),
                         historyMetricName(metric), isoTime(point.time), point.value, point.min, point.max,
                         point.count);
    } else {
      {
        JsonWriter json(line);
        json.beginObject().key("tier").value(options.tier).key("key").value(device.key);
        json.key("uniqueId").value(device.uniqueId).key("metric").value(historyMetricName(metric));
        json.key("time").value(seconds(point.time)).key("value").value(point.value).key("min").value(point.min);
        json.key("max").value(point.max).key("count").value(point.count).endObject();
      }
      line += '\n';
    }
    // A short write, as on a full disk, is kept in written for the check after the walk and is
    // also handed back to forEach.
    written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
    return written;
  });
  // Buffered data can still fail to reach the disk, so the flush and the close are checked too.
  // release() gives up ownership before fclose, so the deleter cannot close the file twice; when
  // an earlier test has already failed, the deleter closes it during the throw.
  if (!written || std::fflush(out) != 0 || (file && std::fclose(file.release()) != 0)) {
    throw Failure(fmt::format("cannot write {}", options.out.empty() ? "the export" : options.out));
  }
  return 0;
}

}  // namespace

void addHistoryCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run) {
  auto* history = app.add_subcommand("history", "Read the history: every device's readings kept over months");
  history->require_subcommand(1);
  auto* statsCommand = history->add_subcommand("stats", "Print the rows of each tier, the size, the oldest and newest point");
  // Shared with the stored function, because the flag is read after this function has returned;
  // global is held by reference and must outlive the run.
  auto json = std::make_shared<bool>(false);
  statsCommand->add_flag("--json", *json, "As one JSON object (times in seconds since the Unix epoch)");
  statsCommand->callback([&run, &global, json] {
    run = [&global, json] {
      installPlatformToRead(global);
      return stats(*json);
    };
  });
  auto* exportCommand = history->add_subcommand("export", "Write every point of a tier, streamed");
  auto options = std::make_shared<ExportOptions>();
  exportCommand->add_option("--tier", options->tier, "raw, minute or hour")
      ->check(CLI::IsMember({"raw", "minute", "hour"}))
      ->capture_default_str();
  exportCommand->add_option("--format", options->format, "csv or jsonl (times in seconds since the Unix epoch)")
      ->check(CLI::IsMember({"csv", "jsonl"}))
      ->capture_default_str();
  exportCommand->add_option("--out", options->out, "Write to FILE instead of stdout");
  exportCommand->callback([&run, &global, options] {
    run = [&global, options] {
      installPlatformToRead(global);
      return exportHistory(*options);
    };
  });
}

}  // namespace ovt::tool
