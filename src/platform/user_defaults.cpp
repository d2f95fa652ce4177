// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "orvelant/platform/UserDefaults.h"
#include "platform/log.h"
#include "platform/user_defaults_json.h"

namespace ovt {
namespace {

// Beside the file: "<name>.tmp-" and six random characters, while one is written.
constexpr char kTemporarySuffix[] = ".tmp-";
constexpr auto kStaleTemporaryAge = std::chrono::minutes(1);

// The JSON file: one object, key to value; integers and doubles keep their kind
// through the JSON number types (1 and 1.0 differ).
class JsonFileDefaults final : public UserDefaults {
 public:
  explicit JsonFileDefaults(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<Value> objectForKey(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    loadOnce();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  void setObject(const std::string& key, Value value) override {
    std::lock_guard lock(mutex_);
    loadOnce();
    // Changes memory only; the file keeps its old content until synchronize().
    values_[key] = std::move(value);
  }

  void removeObjectForKey(const std::string& key) override {
    std::lock_guard lock(mutex_);
    loadOnce();
    values_.erase(key);
  }

  bool synchronize() override {
    std::lock_guard lock(mutex_);
    loadOnce();
    return writeFile();
  }

  const std::filesystem::path& file() const override { return file_; }

 private:
  // The file is read on first use, not at open(), so that opening is cheap and a log
  // line about a damaged file is written outside whatever lock the opener holds.
  void loadOnce() const {
    if (loaded_) return;
    loaded_ = true;
    removeStaleTemporaryFiles();
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;  // missing: empty
    std::stringstream text;
    text << in.rdbuf();
    try {
      values_ = detail::parseUserDefaults(text.str());
    } catch (const std::exception& error) {
      values_.clear();
      setAside(error.what());
    }
  }

  // A writer killed between its temporary file and the rename leaves the file behind.
  // A live writer's is at most seconds old (one small write and an fsync), so one
  // untouched for kStaleTemporaryAge is nobody's.
  void removeStaleTemporaryFiles() const {
    const std::string prefix = file_.filename().string() + kTemporarySuffix;
    const auto staleBefore = std::filesystem::file_time_type::clock::now() - kStaleTemporaryAge;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path(), ec)) {
      if (!entry.path().filename().string().starts_with(prefix)) continue;
      std::error_code entryError;
      const auto written = entry.last_write_time(entryError);
      if (!entryError && written < staleBefore) std::filesystem::remove(entry.path(), entryError);
    }
  }

  void setAside(const char* why) const {
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::filesystem::path aside = file_;
    aside += ".damaged-" + std::to_string(stamp);
    std::error_code ec;
    // Moved away because the next synchronize() would otherwise replace the damaged file and lose
    // its content.
    std::filesystem::rename(file_, aside, ec);
    detail::logf("user defaults %s are damaged (%s); starting empty, the file was kept as %s", file_.string(), why,
                 ec ? std::string("(could not rename: ") + ec.message() + ")" : aside.string());
  }

  bool writeFile() const {
    const std::string text = detail::formatUserDefaults(values_);
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // A temporary file of this call's own: processes sharing the directory may write at
    // the same moment, and the last rename wins with a whole file.
    std::string temp = file_.string() + kTemporarySuffix + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), file_.c_str()) == 0;
    if (ok) {
      // The rename itself is durable once the directory is synced.
      const int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
    } else {
      const int saved = errno;
      if (fd >= 0) ::unlink(temp.c_str());
      detail::logf("user defaults could not be written to %s: %s", file_.string(), std::strerror(saved));
    }
    return ok;
  }

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable detail::DefaultsValues values_;
};

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::open(std::filesystem::path file) {
  return std::make_shared<JsonFileDefaults>(std::move(file));
}

bool UserDefaults::boolForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value) return false;
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // The words match exactly, case included; other text is true when it starts with a
          // nonzero integer. "12" is true, while "0", "TRUE" and "" are false.
          return v == "YES" || v == "yes" || v == "true" || (!v.empty() && std::atoi(v.c_str()) != 0);
        } else {
          return v != 0;
        }
      },
      *value);
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value) return 0;
  return std::visit(
      [](const auto& v) -> std::int64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Reads the leading integer: "42abc" gives 42, and text without one gives 0.
          return std::atoll(v.c_str());
        } else if constexpr (std::is_same_v<T, double>) {
          // A double outside the integer range has no integer value: clamp it (NaN is 0)
          // rather than convert it, which is undefined.
          if (std::isnan(v)) return 0;
          // 2^63 is one more than the largest integer, hence `>=`. The lower test is strict
          // because -2^63 itself fits.
          if (v >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
          if (v < -0x1p63) return std::numeric_limits<std::int64_t>::min();
          return static_cast<std::int64_t>(v);
        } else {
          return static_cast<std::int64_t>(v);
        }
      },
      *value);
}

double UserDefaults::doubleForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value) return 0.0;
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::atof(v.c_str());
        } else {
          return static_cast<double>(v);
        }
      },
      *value);
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "1" : "0";
        } else {
          // Doubles come out with six decimals, so 1.5 gives "1.500000"; the integer 42 gives
          // "42".
          return std::to_string(v);
        }
      },
      *value);
}

}  // namespace ovt
