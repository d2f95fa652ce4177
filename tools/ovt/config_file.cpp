// SPDX-License-Identifier: Apache-2.0
#include "config_file.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace ovt::tool {
namespace {

// Where a configuration is looked for without --config, in order.
std::vector<std::filesystem::path> searchedFiles() {
  std::vector<std::filesystem::path> files;
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty or relative XDG_CONFIG_HOME is ignored in favour of HOME. An absolute one replaces
  // the HOME location even when it holds no file.
  if (configHome && std::filesystem::path(configHome).is_absolute()) {
    files.push_back(std::filesystem::path(configHome) / "orvelant/ovt.toml");
  } else if (home && *home) {
    files.push_back(std::filesystem::path(home) / ".config/orvelant/ovt.toml");
  }
  files.emplace_back("/etc/orvelant/ovt.toml");
  return files;
}

// Returns the first regular file in list order, or an empty string when there is none.
std::string firstExisting(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be examined is passed over
    // like one that does not exist.
    if (std::filesystem::is_regular_file(file, error)) return file.string();
  }
  return "";
}

}  // namespace

void addConfigFile(CLI::App& app) {
  // Looked up while the options are being set up, before parsing; the result is only the default
  // that --config replaces.
  const std::string found = firstExisting(searchedFiles());
  app.set_config("--config", found,
                 "Read options from this TOML file: the global ones at the top, a command's in its section "
                 "([scan], [gateway], [serve]); the command line overrides it (default: "
                 "$XDG_CONFIG_HOME/orvelant/ovt.toml, else /etc/orvelant/ovt.toml, if there)");
  // Without this mode a misspelt key would not stop the parse with an error.
  app.allow_config_extras(CLI::config_extras_mode::error);
  // --config may follow the command too, as in a service's ExecStart line.
  for (CLI::App* command : app.get_subcommands({})) command->fallthrough();
}

std::string describeConfigError(const CLI::App& app, const CLI::ConfigError& error) {
  // Gives the path in effect, whether it came from the command line or from the search.
  const std::string file = app.get_option("--config")->as<std::string>();
  const std::string message = error.what();
  // This has to match the start of CLI11's own message. If that wording differs, the error is
  // still reported, through the plain return at the end.
  const std::string unknown = "INI was not able to parse ";
  if (message.starts_with(unknown)) {
    // Drops the three characters of ".++": the key "scna.++" is reported as section "[scna]".
    const std::string key = message.substr(unknown.size());
    // CLI11 names a section's start "SECTION.++".
    if (key.ends_with(".++")) return file + ": unknown section \"[" + key.substr(0, key.size() - 3) + "]\" (no such command)";
    return file + ": unknown key \"" + key + "\" (no such option)";
  }
  return file + ": " + message;
}

}  // namespace ovt::tool
