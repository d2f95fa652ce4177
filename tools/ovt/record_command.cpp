// SPDX-License-Identifier: Apache-2.0
// ovt record --out FILE: advertisements as a central hears them, into a capture file.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fstream>
#include <mutex>

#include "capture_files.h"
#include "command.h"
#include "interrupt.h"
#include "orvelant/capture/Capture.h"
#include "scan_source.h"
#include "tool_platform.h"

namespace ovt::tool {
namespace {

// Records what a central hears into a capture file. record sets up the source and the platform,
// then makes a Recorder and a central that reports to it. While the source runs, the central's
// callbacks turn reports into events for the writer, timed by the source. Once the central is
// gone, finish adds the closing event and the file is flushed.
struct RecordOptions {
  std::string out;
  std::string format;
  std::string mode = "sensor";
  SourceOptions source;
};

// Writes what its central reports: every advertisement, and the power switching after
// the first report (a capture starts powered on unless it says otherwise); in JSON
// lines, the end of the recording last, so that a replay of it lasts as long.
class Recorder final : public BleCentralDelegate {
 public:
  Recorder(std::ostream& out, CaptureFormat format, const ScanSource& source)
      : writer_(out, format, source.start()), format_(format), source_(source) {}

  // Once the central is gone.
  void finish() {
    std::lock_guard lock(mutex_);
    // Of the formats, only JSON lines gets an end event.
    if (format_ != CaptureFormat::JsonLines) return;
    event_.kind = CaptureEvent::Kind::End;
    event_.t = source_.elapsed();
    writer_.write(event_);
  }

  void centralManagerDidUpdateState(BleCentral& central) override {
    const CentralState state = central.state();
    // Called before the mutex is taken: it cannot be locked twice by one thread, so a report
    // delivered from inside this call would otherwise hang.
    if (state == CentralState::PoweredOn) central.scanForPeripheralsWithServices(std::nullopt, true);
    // States other than on and off are neither written nor remembered.
    if (state != CentralState::PoweredOn && state != CentralState::PoweredOff) return;
    std::lock_guard lock(mutex_);
    const bool on = state == CentralState::PoweredOn;
    // Only a change is written. As poweredOn_ starts true, a first report of on adds nothing,
    // while a first report of off adds an event.
    if (on != poweredOn_) {
      poweredOn_ = on;
      event_.kind = CaptureEvent::Kind::Power;
      event_.poweredOn = on;
      event_.t = source_.elapsed();
      writer_.write(event_);
    }
  }

  void centralManagerDidDiscoverPeripheral(BleCentral&, const Advertisement& advertisement) override {
    std::lock_guard lock(mutex_);
    // event_ is reused, so fields set for an earlier kind stay in it; kind must be set each time.
    event_.kind = CaptureEvent::Kind::Advertisement;
    event_.t = source_.elapsed();
    event_.advertisement = advertisement;
    writer_.write(event_);
  }

  // Takes no lock; record reads it after the central has gone.
  const CaptureWriter& writer() const { return writer_; }

 private:
  // Guards writer_, event_ and poweredOn_, so that events are written whole and one at a time.
  std::mutex mutex_;
  CaptureWriter writer_;
  const CaptureFormat format_;
  const ScanSource& source_;
  CaptureEvent event_;
  bool poweredOn_ = true;
};

int record(const GlobalOptions& global, const RecordOptions& options) {
  // Comes first, ahead of the source and the central, which may start threads.
  InterruptWatcher interrupt;
  ScanSource source(options.source,
                    options.mode == "ibeacon" ? SimulatedFleet::Kind::IBeacons : SimulatedFleet::Kind::Sensors);
  // Declared after source and so destroyed before it. Its destructor waits for a running handler,
  // so stop is not called on a source that has gone.
  auto handling = interrupt.handleWith([&source] { source.stop(); });
  Platform platform;
  source.configure(platform, ScanResponses::AsHeard);  // a recording keeps the reports as they came
  installPlatform(global, std::move(platform));
  source.checkAdapter();

  // Opened only after checkAdapter, because trunc empties a file that is already there.
  std::ofstream out(options.out, std::ios::binary | std::ios::trunc);
  if (!out) throw Failure(fmt::format("cannot write {}", options.out));
  // Declared before central, so that on an exception the central, which reports to it, is
  // destroyed first.
  Recorder recorder(out, captureFormatFor(options.format, options.out), source);
  auto central = Platform::current().makeCentral(recorder, DispatchQueue::create("ovt-record"));
  source.run();
  central->stopScan();
  // The central goes before finish, so that no report can follow the end event.
  central.reset();
  recorder.finish();
  // A stream keeps its failed state, so this also catches a write that failed earlier in the
  // recording.
  if (!out.flush()) throw Failure(fmt::format("cannot write {}", options.out));
  // Status 1 when tellLeftOut returns true, even though the file was written.
  return tellLeftOut("ovt record", options.out, recorder.writer()) ? 1 : 0;
}

}  // namespace

void addRecordCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run) {
  auto* command = app.add_subcommand("record", "Capture advertisements into a capture file (JSON lines or btsnoop)");
  // Shared with the stored command, since parsing fills it and the command reads it after this
  // function has returned.
  auto options = std::make_shared<RecordOptions>();
  command->add_option("--out", options->out, "The capture file to write")->required();
  command->add_option("--format", options->format,
                      "jsonl (JSON lines) or btsnoop (opens in Wireshark; power switching is left out); default: "
                      "btsnoop for a FILE ending in .btsnoop, else jsonl")
      ->check(CLI::IsMember({"jsonl", "btsnoop"}));
  command->add_option("--mode", options->mode, "With --source simulate: simulate sensors or iBeacons")
      ->check(CLI::IsMember({"sensor", "ibeacon"}))
      ->capture_default_str();
  options->source.addTo(*command);
  command->callback([&run, &global, options] { run = [&global, options] { return record(global, *options); }; });
}

}  // namespace ovt::tool
