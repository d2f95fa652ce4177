// SPDX-License-Identifier: Apache-2.0
// ovt tag set KEY (--hex HEX | --file F) | get KEY | list | clear: the beacon tags.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "command.h"
#include "completion.h"
#include "json_writer.h"
#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/OVTUserDataModel.h"
#include "orvelant/capture/Capture.h"
#include "store_check.h"
#include "tool_platform.h"

namespace ovt::tool {
namespace {

using Bytes = OVTDataManager::Bytes;

// One object serves all the subcommands; `set` and `get` both fill in `key`, which works because
// exactly one subcommand runs.
struct TagOptions {
  std::string key;
  std::string hex;
  std::string file;
  std::string out;
};

// The whole of `path` (a directory gives "Is a directory").
Bytes fileBytes(const std::string& path) {
  // Opening a directory for reading succeeds on Linux, and it is read() that then reports the
  // error, so both calls are checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  Bytes bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept because close() may change errno before the message is made.
      const int error = errno;
      ::close(fd);
      throw Failure(fmt::format("cannot read {}: {}", path, std::strerror(error)));
    }
    if (n == 0) break;
    // read() may return less than the buffer holds, so only the n bytes received are added.
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

// A file takes precedence over --hex; the callback of `set` has already made sure that one of the
// two was given.
Bytes tagData(const TagOptions& options) {
  if (!options.file.empty()) return fileBytes(options.file);
  auto bytes = parseHexBytes(options.hex);
  if (!bytes) throw UsageError(fmt::format("--hex: not hexadecimal bytes: \"{}\"", options.hex));
  return *bytes;
}

int set(const TagOptions& options) {
  // The data is read or parsed before the store is touched, so a bad file or bad hexadecimal
  // stores nothing.
  OVTDataManager::setBeaconTagWithData(tagData(options), options.key);
  // The call above gives no result to look at, so a failed save is found through the store's
  // health.
  checkStore("the tag was not stored", true);
  return 0;
}

int get(const TagOptions& options) {
  // Checked first, so that a store that cannot be opened is not reported as a missing key.
  checkStore("cannot read the tags", false);
  auto read = awaitCompletion<Bytes>(
      [&](auto done) { OVTDataManager::getBeaconTag(options.key, std::move(done)); });
  // A missing key answers later; a tag stored without data answers at once with none.
  if (!read.immediate) throw Failure(fmt::format("no tag under the key \"{}\"", options.key));
  // A tag without data counts as empty bytes and prints an empty line.
  const Bytes data = read.result.value_or(Bytes{});
  if (options.out.empty()) {
    std::printf("%s\n", hexBytes(data).c_str());
    return 0;
  }
  std::ofstream out(options.out, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // One test covers opening, writing and flushing: a stream that failed earlier stays failed.
  // Without the flush, an error on buffered bytes would go unnoticed.
  if (!out.flush()) throw Failure(fmt::format("cannot write {}", options.out));
  return 0;
}

int list() {
  using Tags = std::vector<std::shared_ptr<OVTUserDataModel>>;
  checkStore("cannot read the tags", false);
  auto read = awaitCompletion<Tags>([](auto done) { OVTDataManager::getBeaconTagListWithCompletionBlock(std::move(done)); });
  if (!read.result) return 0;
  std::string line;
  for (const auto& tag : *read.result) {
    // The writer appends to `line`, which is reused, so the previous tag's object has to go first.
    // The inner block ends the writer before the line is printed.
    line.clear();
    {
      JsonWriter json(line);
      json.beginObject().key("key").value(tag->uuid()).key("data");
      if (tag->userData()) {
        json.value(hexBytes(*tag->userData()));
      } else {
        // Tells a tag stored without data from one whose data is empty.
        json.null();
      }
      json.endObject();
    }
    std::puts(line.c_str());
  }
  return 0;
}

int clear() {
  OVTDataManager::clearBeaconTag();
  // Clearing only marks the tags deleted; save so that it outlasts this process.
  OVTCoreDataManager::save();
  // Looks at the outcome of the save just made.
  checkStore("the tags were not cleared", true);
  return 0;
}

}  // namespace

// The callbacks keep references to `global` and `run`, so both must outlive the parsing, and
// `global` also the work that is run later.
void addTagCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run) {
  auto* tag = app.add_subcommand("tag", "Keep, read, list and clear beacon tags (bytes under a text key)");
  tag->require_subcommand(1);
  // Shared with the callbacks, so the strings bound to the options live on after this function
  // returns.
  auto options = std::make_shared<TagOptions>();
  // set makes the home it names; get, list and clear find one or fail.
  auto with = [&global, options](int (*work)(const TagOptions&), bool reads = true) {
    // Parsing only stores this work in `run`. The platform is installed when the work is run, once
    // the global options have their final values.
    return [&global, options, work, reads] {
      if (reads) {
        installPlatformToRead(global);
      } else {
        installPlatform(global);
      }
      return work(*options);
    };
  };

  auto* setCommand = tag->add_subcommand("set", "Store a tag (another tag under the same key stays)");
  setCommand->add_option("KEY", options->key, "The tag key")->required();
  auto* hex = setCommand->add_option("--hex", options->hex, "The tag data in hexadecimal");
  auto* file = setCommand->add_option("--file", options->file, "Read the tag data from FILE");
  // This refuses both options together; the callback below refuses neither being given.
  hex->excludes(file);
  setCommand->callback([&run, with, hex, file] {
    if (hex->count() == 0 && file->count() == 0) throw CLI::RequiredError("--hex or --file");
    run = with(set, false);
  });

  auto* getCommand = tag->add_subcommand("get", "Print a tag's data in hexadecimal (the first tag under KEY)");
  getCommand->add_option("KEY", options->key, "The tag key")->required();
  getCommand->add_option("--out", options->out, "Write the raw bytes to FILE instead");
  getCommand->callback([&run, with] { run = with(get); });

  tag->add_subcommand("list", "Print every tag, one JSON object per line")->callback([&run, with] {
    // The lambda captures nothing, so it converts to the plain function pointer that `with` takes.
    run = with([](const TagOptions&) { return list(); });
  });
  tag->add_subcommand("clear", "Delete every tag")->callback([&run, with] {
    run = with([](const TagOptions&) { return clear(); });
  });
}

}  // namespace ovt::tool
