// SPDX-License-Identifier: Apache-2.0
// ovt: the library's main job from a shell.
#include <CLI/CLI.hpp>
#include <orvelant/version.h>

#include <cstdio>
#include <exception>

#include "command.h"
#include "config_file.h"

namespace {

// The innermost subcommand named on the line, to point a usage error at its help.
const CLI::App* innermost(const CLI::App& app) {
  const CLI::App* at = &app;
  for (;;) {
    // Without a filter this gives the subcommands found on the command line, not all that are
    // defined; none are left at the innermost.
    auto chosen = at->get_subcommands();
    if (chosen.empty()) return at;
    at = chosen.front();
  }
}

std::string commandPath(const CLI::App& app, const CLI::App* at) {
  std::string path;
  // Walks from the inside out and puts each name in front: for "show" inside "log" it gives "ovt
  // log show", and for the app itself just "ovt".
  for (const CLI::App* a = at; a && a != &app; a = a->get_parent()) path = " " + a->get_name() + path;
  return "ovt" + path;
}

void fail(const std::string& where, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", where.c_str(), message.c_str());
}

}  // namespace

// Parsing only picks the command and stores it in `run`; it is run afterwards. The exit status is
// 2 for a usage or configuration error, 1 for a command that threw another exception, and
// otherwise what the command returned.
int main(int argc, char** argv) {
  using namespace ovt::tool;
  CLI::App app{"Bluetooth LE sensor beacons and iBeacons: scan, replay captures, read the sensor log and tags.",
               "ovt"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("ovt ") + ovt::kVersion + " (" OVT_GIT_REVISION ")",
                       "Print the version and the git revision ovt was built from");
  // Lives in main because the commands keep references to it and read it when they run, after
  // parsing has filled it.
  GlobalOptions global;
  app.add_option("--home", global.home,
                 "Documents directory holding ServiceModel.sqlite and the user defaults (default: $OVT_HOME, "
                 "else $XDG_DATA_HOME/orvelant, else ~/.local/share/orvelant)");
  app.add_flag("-v,--verbose", global.verbose, "Show the library's log lines on stderr");

  CommandRun run;
  addDecodeCommand(app, global, run);
  addScanCommand(app, global, run);
  addRecordCommand(app, global, run);
  addLogCommand(app, global, run);
  addTagCommand(app, global, run);
  addGatewayCommand(app, global, run);
  addCaptureCommand(app, global, run);
  addHistoryCommand(app, global, run);
#ifdef OVT_WITH_WEB
  addServeCommand(app, global, run);
  // Needs addLogCommand to have run, since it looks up the "log" command and CLI11 throws when
  // there is none.
  addLogPlotCommand(*app.get_subcommand("log"), global, run);
#endif
  addConfigFile(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The help of the deepest command named, so "ovt log --help" describes log.
    std::fputs(innermost(app)->help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::puts(e.what());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::ConfigError& e) {
    fail(commandPath(app, innermost(app)), describeConfigError(app, e));
    return 2;
  } catch (const CLI::ParseError& e) {
    const CLI::App* at = innermost(app);
    // Words that CLI11 could not place: "ovt foo" leaves "foo" here and is told as an unknown
    // command. Inside a subcommand CLI11's own message is kept.
    const auto extra = app.remaining();
    // A word where a command should be reads better as that than as a missing command.
    const std::string message =
        at == &app && !extra.empty() ? "unknown command \"" + extra.front() + "\"" : std::string(e.what());
    fail(commandPath(app, at), message + " (see " + commandPath(app, at) + " --help)");
    return 2;
  }

  const std::string where = commandPath(app, innermost(app));
  try {
    // With no command stored there is nothing to do, which counts as success.
    return run ? run() : 0;
  } catch (const UsageError& e) {
    // Stands before the general handler so that it gives status 2 and points to the help.
    fail(where, std::string(e.what()) + " (see " + where + " --help)");
    return 2;
  } catch (const std::exception& e) {
    fail(where, e.what());
    return 1;
  }
}
