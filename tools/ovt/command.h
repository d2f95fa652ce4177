// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

namespace ovt::tool {

// A command line that cannot be run as given: exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command that could not do its work: exit status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options that come before the command.
struct GlobalOptions {
  std::string home;  // empty: the library's default Documents directory
  bool verbose = false;
};

// What the chosen command does once the whole command line has been parsed: it
// returns the exit status, or throws UsageError or Failure.
using CommandRun = std::function<int()>;

// Each adds its subcommand to `app`; the subcommand's parse sets `run`.
void addDecodeCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run);
void addScanCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run);
void addRecordCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run);
void addLogCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run);
void addTagCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run);
void addGatewayCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run);
void addCaptureCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run);
void addHistoryCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run);
// The web view (built when its packages are there): serve, and plot under `log`.
void addServeCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run);
void addLogPlotCommand(CLI::App& log, const GlobalOptions& global, CommandRun& run);

}  // namespace ovt::tool
