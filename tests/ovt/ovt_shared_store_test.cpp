// SPDX-License-Identifier: Apache-2.0
// Processes sharing one Documents directory: races between real processes, and a
// writer killed at random moments. Each race runs OVT_RACE_TRIES times (default 5) and
// the crash test OVT_CRASH_KILLS kills (default 40); both print their counts.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include "ovt_cli_test_util.h"
#include "ovt_runner.h"

extern char** environ;

namespace ovt::testing {
namespace {

int fromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// A child process whose stdout is read by the test; killed when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    kill();
    close(out_);
  }

  // Reads until stdout holds a whole line (false at its end).
  bool waitForLine() {
    while (text_.find('\n') == std::string::npos) {
      if (!readSome()) return false;
    }
    return true;
  }
  // SIGKILL, then everything it wrote.
  const std::string& kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      while (readSome()) {
      }
    }
    return text_;
  }

 private:
  bool readSome() {
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    text_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// The last whole number line of a store_logger's output: the last row whose call
// returned (-1: none).
long lastReturnedRow(const std::string& out) {
  const auto end = out.rfind('\n');
  if (end == std::string::npos) return -1;
  const auto start = out.rfind('\n', end - 1);
  return std::stol(out.substr(start == std::string::npos ? 0 : start + 1, end));
}

// What a check of the store file found: PRAGMA integrity_check's answer and the
// beaconIds of the log.
struct StoreFile {
  std::string integrity;
  std::multiset<std::string> beaconIds;
};

StoreFile readStoreFile(const std::filesystem::path& file) {
  StoreFile found;
  sqlite3* db = nullptr;
  // Read-write, as the next process opens it: a journal left by the kill is rolled back.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    found.integrity = sqlite3_errmsg(db);
    sqlite3_close(db);
    return found;
  }
  sqlite3_busy_timeout(db, 10000);
  auto each = [db](const char* sql, auto row) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      row(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(statement);
  };
  each("PRAGMA integrity_check", [&](std::string line) { found.integrity += line; });
  each("SELECT beaconId FROM SensorLog", [&](std::string id) { found.beaconIds.insert(std::move(id)); });
  sqlite3_close(db);
  return found;
}

TEST(SharedStore, AWriterKilledAtRandomMomentsLosesNoReturnedRowAndLeavesTheFileWhole) {
  TempDir home;
  const auto store = home.path() / "ServiceModel.sqlite";
  const int kills = fromEnvironment("OVT_CRASH_KILLS", 40);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayUs(0, 30000);
  long returnedRows = 0;
  int killsWithRows = 0;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k) + ", seed " + std::to_string(seed));
    const std::string tag = "k" + std::to_string(k);
    Child logger({STORE_LOGGER_BINARY, home.path().string(), "0", tag});
    // Every other kill comes while rows are logged; the others may come at any moment
    // from the start, while the store is opened or created.
    if (k % 2 == 1) {
      ASSERT_TRUE(logger.waitForLine());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    const long last = lastReturnedRow(logger.kill());
    if (!std::filesystem::exists(store)) {
      ASSERT_EQ(last, -1) << "rows returned without a store file";
      continue;
    }
    const StoreFile file = readStoreFile(store);
    ASSERT_EQ(file.integrity, "ok");
    for (long n = 0; n <= last; ++n) {
      ASSERT_EQ(file.beaconIds.count(tag + "-" + std::to_string(n)), 1u) << "row " << n << " of " << last;
    }
    returnedRows += last + 1;
    killsWithRows += last >= 0;
  }
  std::printf("crash test: %d SIGKILLs (%d after rows had returned), %ld returned rows, 0 missing, integrity ok\n", kills,
              killsWithRows, returnedRows);
  EXPECT_GE(killsWithRows, kills / 2);
}

TEST(SharedStore, TagsSetWhileAnotherProcessLogsAreAllStored) {
  Ovt ovt;
  const int tries = fromEnvironment("OVT_RACE_TRIES", 5);
  Child logger({STORE_LOGGER_BINARY, ovt.home().string(), "0", "logger"});
  ASSERT_TRUE(logger.waitForLine());
  auto tagLine = [](int i) { return fmt::format(R"({{"key":"key{}","data":"{:04X}"}})", i, i); };
  std::vector<int> statuses;
  for (int i = 0; i < tries; ++i) {
    statuses.push_back(ovt({"tag", "set", "key" + std::to_string(i), "--hex", fmt::format("{:04x}", i)}).status);
  }
  const long logged = lastReturnedRow(logger.kill());
  const auto listed = ovt({"tag", "list"}).outLines();
  // A try fails when its command failed or its tag is not there exactly once.
  int failures = 0;
  for (int i = 0; i < tries; ++i) {
    const auto found = std::count(listed.begin(), listed.end(), tagLine(i));
    if (statuses[i] != 0 || found != 1) {
      ++failures;
      ADD_FAILURE() << "try " << i << ": exit status " << statuses[i] << ", stored " << found << " times";
    }
  }
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(tries));
  std::printf("race tag set while logging: %d of %d tries failed, %zu tags listed, %ld rows logged meanwhile\n",
              failures, tries, listed.size(), logged + 1);
  EXPECT_GT(logged, 0);
}

// Runs `a` and `b` at the same moment, each in a thread of its own.
std::pair<OvtRun, OvtRun> together(const Ovt& ovt, const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::latch start(2);
  OvtRun first, second;
  std::jthread other([&] {
    start.arrive_and_wait();
    second = ovt(b);
  });
  start.arrive_and_wait();
  first = ovt(a);
  other.join();
  return {first, second};
}

TEST(SharedStore, TwoScansLoggingFromTheStartOfAFreshDirectoryBothStoreEverything) {
  const int tries = fromEnvironment("OVT_RACE_TRIES", 5);
  const std::vector<std::string> scan{
      "scan", "--source", "replay:" + shippedCapture("sensors.jsonl").string(), "--fast", "--log", "--format", "jsonl"};
  int failures = 0;
  for (int i = 0; i < tries; ++i) {
    Ovt ovt;
    const auto [a, b] = together(ovt, scan, scan);
    const std::string count = ovt({"log", "count"}).out;
    const bool ok = a.status == 0 && b.status == 0 &&
                    count == std::to_string(loggedReadings(a.json()) + loggedReadings(b.json())) + "\n";
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "try " << i << ": " << a.status << " " << a.err << " / " << b.status << " " << b.err
                    << " / count " << count;
    }
  }
  std::printf("race two scans logging on a fresh directory: %d of %d tries failed\n", failures, tries);
}

TEST(SharedStore, TwoProcessesWritingTheUserDefaultsLeaveOneWholeFile) {
  const int tries = fromEnvironment("OVT_RACE_TRIES", 5);
  auto scan = [](const char* exitTime) {
    return std::vector<std::string>{"-v", "scan", "--source", "simulate:1", "--fast", "--duration", "1",
                                    "--exit-time", exitTime, "--format", "jsonl"};
  };
  int failures = 0;
  for (int i = 0; i < tries; ++i) {
    Ovt ovt;
    const auto [a, b] = together(ovt, scan("3"), scan("4"));
    std::ifstream in(ovt.home() / "UserDefaults.json");
    const auto defaults = nlohmann::json::parse(in, nullptr, false);
    const bool whole = !defaults.is_discarded() && defaults.contains("BeaconExitTime") &&
                       (defaults["BeaconExitTime"] == 3.0 || defaults["BeaconExitTime"] == 4.0);
    const bool written = a.err.find("could not be written") == std::string::npos &&
                         b.err.find("could not be written") == std::string::npos;
    if (a.status != 0 || b.status != 0 || !whole || !written) {
      ++failures;
      ADD_FAILURE() << "try " << i << ": " << a.err << " / " << b.err;
    }
  }
  std::printf("race two processes writing the user defaults: %d of %d tries failed\n", failures, tries);
}

}  // namespace
}  // namespace ovt::testing
