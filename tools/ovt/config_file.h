// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace CLI {
class App;
class ConfigError;
}  // namespace CLI

namespace ovt::tool {

// Lets every long option come from a TOML file, read by CLI11: `--config FILE` (before or
// after the command), else the first of $XDG_CONFIG_HOME/orvelant/ovt.toml (~/.config/...)
// and /etc/orvelant/ovt.toml that exists. A command's options sit in its section
// ([scan], [gateway], [serve]), the global ones (home) at the top; the command line
// overrides the file, and a key that names no option is an error. Call once every
// command is added.
void addConfigFile(CLI::App& app);

// The message for a file CLI11 could not take, naming the file and the key.
std::string describeConfigError(const CLI::App& app, const CLI::ConfigError& error);

}  // namespace ovt::tool
