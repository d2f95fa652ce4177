// SPDX-License-Identifier: Apache-2.0
#include "platform/documents_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ovt::detail {

std::filesystem::path defaultDocumentsDirectory() {
  auto nonEmpty = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
  };
  // Taken as it is, without the "orvelant" that the other choices append. Empty variables count as
  // unset.
  if (const char* home = nonEmpty("OVT_HOME")) return home;
  if (const char* data = nonEmpty("XDG_DATA_HOME")) return std::filesystem::path(data) / "orvelant";
  const char* home = nonEmpty("HOME");
  if (!home) {
    // Without $HOME the password database is asked; when it has no entry either, the result is
    // /tmp/.local/share/orvelant.
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : "/tmp";
  }
  return std::filesystem::path(home) / ".local" / "share" / "orvelant";
}

}  // namespace ovt::detail
