/*
 * Writes scan events as JSON Lines, one object per event with its time, its name and its payload.
 * Each event method takes the mutex, builds the text in the shared line_ and passes it to emit(),
 * which writes and flushes it at once or gives it to the background writer. Write errors surface
 * only in finish(), so a caller has to call it to learn whether the output is complete.
 */
#include <cmath>
#include <mutex>
#include <optional>

#include "background_writer.h"
#include "command.h"
#include "json_writer.h"
#include "record_json.h"
#include "scan_output.h"

namespace ovt::tool {
namespace {

class JsonLinesOutput final : public ScanOutput {
 public:
  // Nobody follows a virtual-time run line by line: it is written in large pieces by a
  // thread of its own.
  JsonLinesOutput(std::FILE* out, bool flushEachLine, GatewayLookup gateway) : out_(out), gateway_(std::move(gateway)) {
    if (!flushEachLine) background_.emplace(out);
  }

  void beacon(double t, const OVTBeaconDataModel& record) override { recordLine(t, "beacon", record); }
  void emergency(double t, const OVTBeaconDataModel& record) override { recordLine(t, "emergency", record); }

  void bytes(double t, const std::vector<std::string>& bytes) override {
    std::lock_guard lock(mutex_);
    line_.clear();
    {
      // The inner scope matters: the writer's destructor trims line_ to the text's real length,
      // and only then may emit() append the newline.
      JsonWriter json(line_);
      begin(json, t, "bytes");
      json.key("bytes").beginArray();
      for (const auto& text : bytes) json.value(text);
      json.endArray().endObject();
    }
    emit();
  }

  void ranged(double t, const std::vector<BeaconRecord>& records) override {
    std::lock_guard lock(mutex_);
    line_.clear();
    {
      JsonWriter json(line_);
      begin(json, t, "ranged");
      json.key("records").beginArray();
      for (const auto& record : records) writeRecord(json, *record);
      json.endArray().endObject();
    }
    emit();
  }

  // Takes no lock, so events should have ended before it is called. In direct mode ferror also
  // catches failures of earlier lines, whose results emit() does not look at.
  void finish() override {
    const bool written = background_ ? background_->finish() : std::fflush(out_) == 0 && !std::ferror(out_);
    if (!written) throw Failure("cannot write the output");
  }

 private:
  void recordLine(double t, const char* event, const OVTBeaconDataModel& record) {
    std::lock_guard lock(mutex_);
    line_.clear();
    {
      JsonWriter json(line_);
      begin(json, t, event);
      json.key("record");
      writeRecord(json, record);
      // Without a lookup the key is left out; with one that finds no gateway the value is null.
      if (gateway_) {
        json.key("gateway");
        if (auto best = gateway_(record)) {
          json.value(*best);
        } else {
          json.null();
        }
      }
      json.endObject();
    }
    emit();
  }

  static void begin(JsonWriter& json, double t, const char* event) {
    json.beginObject().key("t").milliseconds(t).key("event").value(event);
  }

  // Call it with mutex_ held and the JsonWriter gone.
  void emit() {
    line_ += '\n';
    if (background_) {
      background_->write(line_);
    } else {
      std::fwrite(line_.data(), 1, line_.size(), out_);
      std::fflush(out_);
    }
  }

  std::FILE* out_;
  GatewayLookup gateway_;
  std::optional<BackgroundWriter> background_;
  std::mutex mutex_;
  // Reused from line to line, so its storage need not be allocated anew each time.
  std::string line_;
};

}  // namespace

std::unique_ptr<ScanOutput> makeJsonLinesOutput(std::FILE* out, bool flushEachLine, GatewayLookup gateway) {
  return std::make_unique<JsonLinesOutput>(out, flushEachLine, std::move(gateway));
}

}  // namespace ovt::tool
