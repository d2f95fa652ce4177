// SPDX-License-Identifier: Apache-2.0
#include "platform/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "orvelant/platform/Log.h"
#include "orvelant/platform/Platform.h"

namespace ovt {

void StderrLogSink::write(std::string_view line) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // Taken from the same reading as the seconds, so the fraction belongs to the second printed
  // before it: 12.000042 s gives 42, printed as 000042.
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  // localtime_r fills this local struct, where localtime would share one buffer between threads
  // that log at once.
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);
  // One write per line, so that lines of several threads never interleave.
  const std::string text = fmt::format("{}.{:06d}{} {}[{}:{}] {}\n", std::string_view(stamp, n), micros, zone,
                                       program_invocation_short_name, getpid(),
                                       static_cast<long>(syscall(SYS_gettid)), line);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void CapturingLogSink::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> CapturingLogSink::lines() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can walk it while other threads go on writing.
  return lines_;
}

std::size_t CapturingLogSink::count(std::string_view line) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

namespace detail {

// Looks up the platform for each line, so a newly installed sink gets the next one. current()
// locks the platform mutex: don't log with that held.
void logLine(std::string_view line) { Platform::current().log->write(line); }

std::string objectFormat(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        out += "%s";
        ++i;
        continue;
      }
      // Takes both characters at once, so the second % cannot start a placeholder: "%%@" stays as
      // it is and prints "%@", while "%@" becomes "%s".
      if (format[i + 1] == '%') {
        out += "%%";
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace detail
}  // namespace ovt
